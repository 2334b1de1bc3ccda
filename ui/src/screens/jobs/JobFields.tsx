// A number field of a job's settings. The typed text is a draft: it is committed only once it is a
// value the job may take, on leaving the field or after a short pause in typing, so that a text on
// its way to another number (an emptied field) is never saved, nor acted on by a run meanwhile.
import { useEffect, useRef, useState } from 'react';
import { fieldValue, WINDOW_DAYS, type NumberLimits } from './jobRules';

const COMMIT_PAUSE_MS = 800;

interface NumberFieldProps {
  value: number;
  limits: NumberLimits;
  onCommit: (value: number) => void;
  prefix?: string;
  suffix?: string;
  small?: boolean;
  /** Told whether the typed text is a value the job may take, whenever that changes. */
  onValidity?: (valid: boolean) => void;
}

export function NumberField({ value, limits, onCommit, prefix, suffix, small = false, onValidity }: NumberFieldProps) {
  const [text, setText] = useState(String(value));
  const pause = useRef<ReturnType<typeof setTimeout>>();
  // The pause's commit runs after later renders: it needs their value and handler.
  const latest = useRef({ value, onCommit });
  latest.current = { value, onCommit };
  // The field follows the job when it changes elsewhere (a failed save falls back to the stored
  // value) but leaves alone text that already means this value.
  useEffect(() => {
    setText((typed) => (fieldValue(typed, limits) === value ? typed : String(value)));
  }, [value]);
  useEffect(() => () => clearTimeout(pause.current), []);

  const commit = (draft: string) => {
    clearTimeout(pause.current);
    const next = fieldValue(draft, limits);
    if (next !== null && next !== latest.current.value) latest.current.onCommit(next);
  };
  const problem = fieldValue(text, limits) === null ? limits.problem : null;
  const valid = problem === null;
  useEffect(() => onValidity?.(valid), [valid]);
  return (
    <label className="number-field">
      {prefix && <span>{prefix}</span>}
      <input
        type="number"
        className={small ? 'number-input number-input-small' : 'number-input'}
        aria-label={[prefix, suffix].filter(Boolean).join(' ')}
        aria-invalid={problem !== null || undefined}
        value={text}
        onChange={(event) => {
          const draft = event.target.value;
          setText(draft);
          clearTimeout(pause.current);
          if (fieldValue(draft, limits) !== null) pause.current = setTimeout(() => commit(draft), COMMIT_PAUSE_MS);
        }}
        onBlur={() => commit(text)}
      />
      {suffix && <span>{suffix}</span>}
      {problem && (
        <span className="field-problem" role="alert">
          {problem}
        </span>
      )}
    </label>
  );
}

interface Window {
  days_back: number;
  days_ahead: number;
}

interface WindowFieldsProps {
  job: Window;
  onCommit: (patch: Partial<Window>) => void;
  onValidity?: (field: keyof Window, valid: boolean) => void;
}

/** The two sides of a job's sync window. */
export function WindowFields({ job, onCommit, onValidity }: WindowFieldsProps) {
  return (
    <>
      <NumberField
        suffix="days back"
        value={job.days_back}
        limits={WINDOW_DAYS}
        onCommit={(days_back) => onCommit({ days_back })}
        onValidity={(valid) => onValidity?.('days_back', valid)}
      />
      <NumberField
        suffix="days ahead"
        value={job.days_ahead}
        limits={WINDOW_DAYS}
        onCommit={(days_ahead) => onCommit({ days_ahead })}
        onValidity={(valid) => onValidity?.('days_ahead', valid)}
      />
    </>
  );
}
