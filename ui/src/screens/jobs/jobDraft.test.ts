import { describe, expect, it, vi } from 'vitest';
import { JobDraft } from './jobDraft';

interface Job {
  days_back: number;
  days_ahead: number;
}

// A backend whose answers the test releases one by one, in any order.
function controlledBackend(outcomes: boolean[]) {
  const sent: Job[] = [];
  const answers: (() => void)[] = [];
  let stored: Job = { days_back: 7, days_ahead: 30 };
  const save = (job: Job) =>
    new Promise<boolean>((resolve) => {
      const index = sent.push(job) - 1;
      answers[index] = () => {
        if (outcomes[index]) stored = job;
        resolve(outcomes[index]);
      };
    });
  return { sent, answers, save, stored: () => stored };
}

describe('edits in the detail view', () => {
  it('sends quick edits one after another, each with the edits before it', async () => {
    const backend = controlledBackend([true, true]);
    const shown: Job[] = [];
    const draft = new JobDraft<Job>(backend.stored(), backend.save, (job) => shown.push(job));
    draft.change({ days_back: 10 });
    draft.change({ days_ahead: 45 });
    await Promise.resolve();
    expect(backend.sent).toEqual([{ days_back: 10, days_ahead: 30 }]);
    backend.answers[0]();
    await vi.waitFor(() => expect(backend.sent[1]).toEqual({ days_back: 10, days_ahead: 45 }));
    backend.answers[1]();
    await draft.settled();
    expect([backend.stored(), draft.current()]).toEqual([
      { days_back: 10, days_ahead: 45 },
      { days_back: 10, days_ahead: 45 },
    ]);
  });

  it('shows what is stored once a failed save settles, not what was typed', async () => {
    const backend = controlledBackend([false]);
    const draft = new JobDraft<Job>(backend.stored(), backend.save, () => undefined);
    draft.change({ days_back: 99999 });
    expect(draft.current().days_back).toBe(99999);
    await Promise.resolve();
    backend.answers[0]();
    await draft.settled();
    expect(draft.current()).toEqual({ days_back: 7, days_ahead: 30 });
  });

  it('keeps the edits shown while a stale list arrives during saves, then takes the stored job', async () => {
    const backend = controlledBackend([true]);
    const draft = new JobDraft<Job>(backend.stored(), backend.save, () => undefined);
    draft.change({ days_ahead: 60 });
    draft.storedChanged({ days_back: 7, days_ahead: 30 });
    expect(draft.current().days_ahead).toBe(60);
    await Promise.resolve();
    backend.answers[0]();
    await draft.settled();
    draft.storedChanged(backend.stored());
    expect(draft.current()).toEqual({ days_back: 7, days_ahead: 60 });
  });

  it('treats a save that throws as failed', async () => {
    const draft = new JobDraft<Job>({ days_back: 7, days_ahead: 30 }, () => Promise.reject(new Error('down')), () => undefined);
    draft.change({ days_back: 1 });
    await draft.settled();
    expect(draft.current().days_back).toBe(7);
  });
});
