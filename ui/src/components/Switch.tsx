// An on/off switch with its title and description, announced as a switch.
import { useId } from 'react';

interface SwitchProps {
  title: string;
  description?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}

export function Switch({ title, description, checked, disabled, onChange }: SwitchProps) {
  const id = useId();
  return (
    <div className="setting-row">
      <div className="setting-text">
        <label className="setting-title" htmlFor={id}>
          {title}
        </label>
        {description && (
          <p className="setting-description" id={`${id}-description`}>
            {description}
          </p>
        )}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        className="switch"
        aria-checked={checked}
        aria-describedby={description ? `${id}-description` : undefined}
        disabled={disabled}
        onClick={() => onChange(!checked)}
      >
        <span className="switch-knob" aria-hidden="true" />
      </button>
    </div>
  );
}
