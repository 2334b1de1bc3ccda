// The detail view saves every change at once. Quick edits must reach the backend in the order
// they were made, each carrying the edits before it, or a later save would undo an earlier one;
// and when a save fails the view must fall back to what is stored, not keep what was typed.

export type SaveJob<Job> = (job: Job) => Promise<boolean>;

export class JobDraft<Job extends object> {
  private draft: Job;
  private stored: Job;
  private pending = 0;
  private failed = false;
  private tail: Promise<void> = Promise.resolve();

  constructor(
    stored: Job,
    private readonly save: SaveJob<Job>,
    private readonly show: (job: Job) => void,
  ) {
    this.draft = stored;
    this.stored = stored;
  }

  current(): Job {
    return this.draft;
  }

  change(patch: Partial<Job>): void {
    const job = { ...this.draft, ...patch };
    this.draft = job;
    this.show(job);
    this.pending += 1;
    this.tail = this.tail
      .then(() => this.save(job))
      .then(
        (saved) => this.settle(saved),
        () => this.settle(false),
      );
  }

  // What the app holds as stored changed (a save's answer, a poll). While saves are on their
  // way it may be older than the edits, so it only shows once they are all settled.
  storedChanged(job: Job): void {
    this.stored = job;
    if (this.pending === 0) this.replace(job);
  }

  // Resolves once every save queued so far has settled.
  settled(): Promise<void> {
    return this.tail;
  }

  private settle(saved: boolean): void {
    this.pending -= 1;
    if (!saved) this.failed = true;
    if (this.pending > 0) return;
    if (this.failed) this.replace(this.stored);
    this.failed = false;
  }

  private replace(job: Job): void {
    this.draft = job;
    this.show(job);
  }
}
