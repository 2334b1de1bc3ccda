// A line of status text that assistive technology reads out politely when it changes.
export function StatusLine({ children }: { children: React.ReactNode }) {
  return (
    <p className="status-line" role="status" aria-live="polite">
      {children}
    </p>
  );
}
