// A number field of a job's settings that keeps the text being typed.
import { useEffect, useState } from 'react';
import { fieldNumber } from './jobRules';

interface NumberFieldProps {
  value: number;
  onCommit: (value: number) => void;
  prefix?: string;
  suffix?: string;
  small?: boolean;
}

export function NumberField({ value, onCommit, prefix, suffix, small = false }: NumberFieldProps) {
  const [text, setText] = useState(String(value));
  // The field follows the job when it changes elsewhere (a failed save falls back to the stored
  // value) but leaves alone text that already means this value, such as an empty field for 0.
  useEffect(() => {
    setText((typed) => (fieldNumber(typed) === value ? typed : String(value)));
  }, [value]);
  return (
    <label className="number-field">
      {prefix && <span>{prefix}</span>}
      <input
        type="number"
        className={small ? 'number-input number-input-small' : 'number-input'}
        aria-label={[prefix, suffix].filter(Boolean).join(' ')}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          onCommit(fieldNumber(event.target.value));
        }}
      />
      {suffix && <span>{suffix}</span>}
    </label>
  );
}
