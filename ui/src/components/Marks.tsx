// Small marks: the logo, the calendar badges, pills and the spinner.

export function Logo({ size = 'medium' }: { size?: 'large' | 'medium' | 'small' }) {
  return (
    <span className={`logo logo-${size}`} aria-hidden="true">
      <svg viewBox="0 0 40 40" focusable="false">
        <circle cx="16" cy="20" r="8.5" fill="none" stroke="#2f4fcf" strokeWidth="3.5" />
        <circle cx="24" cy="20" r="8.5" fill="none" stroke="#26261f" strokeWidth="3.5" />
      </svg>
    </span>
  );
}

/** "O" for Outlook, "G" for Google. */
export function Badge({ kind }: { kind: 'outlook' | 'google' }) {
  return (
    <span className={`badge badge-${kind}`} aria-hidden="true">
      {kind === 'outlook' ? 'O' : 'G'}
    </span>
  );
}

export function Pill({ tone, children }: { tone: 'good' | 'warn'; children: React.ReactNode }) {
  return <span className={`pill pill-${tone}`}>{children}</span>;
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}
