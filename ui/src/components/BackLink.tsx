// The "‹ <previous screen>" link at the top of a screen.
export function BackLink({ label, onBack }: { label: string; onBack(): void }) {
  return (
    <button type="button" className="back-link" onClick={onBack}>
      <span aria-hidden="true">‹</span> {label}
    </button>
  );
}
