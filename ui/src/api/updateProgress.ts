// The arithmetic of an update download's progress events.

export type UpdateProgressEvent =
  | { event: 'Started'; content_length: number | null }
  | { event: 'Progress'; chunk_length: number }
  | { event: 'Finished' };

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
  /** Whole percent, at most 100; null while the total size is unknown. */
  percent: number | null;
}

export const NO_PROGRESS: DownloadProgress = { downloaded: 0, total: null, percent: null };

function withPercent(downloaded: number, total: number | null): DownloadProgress {
  const percent = total ? Math.min(100, Math.round((downloaded / total) * 100)) : null;
  return { downloaded, total, percent };
}

export function nextProgress(progress: DownloadProgress, event: UpdateProgressEvent): DownloadProgress {
  switch (event.event) {
    case 'Started':
      return withPercent(0, event.content_length ?? null);
    case 'Progress':
      return withPercent(progress.downloaded + event.chunk_length, progress.total);
    case 'Finished':
      return withPercent(progress.total ?? progress.downloaded, progress.total);
  }
}
