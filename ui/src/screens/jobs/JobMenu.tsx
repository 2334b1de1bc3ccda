// The "⋯" menu of one job, on its card and in its detail.
export interface JobMenuHandlers {
  onSync: () => void;
  onPreview: () => void;
  onVerify: () => void;
  onUndo: () => void;
  onReset: () => void;
  onDelete: () => void;
}

export interface JobMenuProps extends JobMenuHandlers {
  open: boolean;
  busy: boolean;
  undoAvailable: boolean;
  onMenu: (open: boolean) => void;
}

export function JobMenu(props: JobMenuProps) {
  const { open, busy } = props;
  return (
    <div className="job-menu">
      <button
        type="button"
        className="button icon-button"
        aria-label="Job actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(event) => {
          // The frame closes open menus on any click in the window; this one opens a menu.
          event.stopPropagation();
          props.onMenu(!open);
        }}
      >
        ⋯
      </button>
      {open && (
        <div className="job-menu-list" role="menu">
          <button type="button" role="menuitem" disabled={busy} onClick={props.onSync}>
            Sync now
          </button>
          <button type="button" role="menuitem" disabled={busy} onClick={props.onPreview}>
            Preview next sync
          </button>
          <button type="button" role="menuitem" disabled={busy} onClick={props.onVerify}>
            Check Google copies
          </button>
          {props.undoAvailable && (
            <button type="button" role="menuitem" disabled={busy} onClick={props.onUndo}>
              Undo last sync
            </button>
          )}
          <button type="button" role="menuitem" onClick={props.onReset}>
            Reset sync state
          </button>
          <button type="button" role="menuitem" className="job-menu-danger" onClick={props.onDelete}>
            Delete job
          </button>
        </div>
      )}
    </div>
  );
}
