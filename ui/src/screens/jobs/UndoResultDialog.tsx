// What "Undo last sync" took back, and each change it left as it is with the reason.
import type { UndoProblem, UndoResult } from '../../api/types';
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';
import { undoOutcomeText } from './trustRules';

function Problems({ title, problems }: { title: string; problems: UndoProblem[] }) {
  if (problems.length === 0) return null;
  return (
    <section className="undo-problems" aria-label={title}>
      <h3 className="field-label">{title}</h3>
      <ul>
        {problems.map((problem, index) => (
          <li key={index}>
            <span className="undo-problem-title">{problem.title || '(no subject)'}</span>
            <span className="undo-problem-reason">{problem.reason}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function UndoResultDialog({ result, onClose }: { result: UndoResult; onClose: () => void }) {
  return (
    <Dialog title="Last sync undone" onDismiss={onClose}>
      <p className="dialog-text" role="status">
        {undoOutcomeText(result)}
      </p>
      <Problems title="Changed in Google since, left alone" problems={result.refused} />
      <Problems title="Could not be undone" problems={result.failed} />
      <Problems title="Hidden or gone from Outlook, left alone" problems={result.skipped} />
      <div className="dialog-actions">
        <Button look="primary" onClick={onClose}>
          Done
        </Button>
      </div>
    </Dialog>
  );
}
