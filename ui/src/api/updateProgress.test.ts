import { expect, it } from 'vitest';
import { NO_PROGRESS, nextProgress, type DownloadProgress, type UpdateProgressEvent } from './updateProgress';

function after(events: UpdateProgressEvent[]): DownloadProgress {
  return events.reduce(nextProgress, NO_PROGRESS);
}

it.each([
  ['a known size, part way', [{ event: 'Started', content_length: 300 }, { event: 'Progress', chunk_length: 100 }], { downloaded: 100, total: 300, percent: 33 }],
  ['rounding up', [{ event: 'Started', content_length: 200 }, { event: 'Progress', chunk_length: 133 }], { downloaded: 133, total: 200, percent: 67 }],
  ['more bytes than announced', [{ event: 'Started', content_length: 100 }, { event: 'Progress', chunk_length: 150 }], { downloaded: 150, total: 100, percent: 100 }],
  ['an unknown size', [{ event: 'Started', content_length: null }, { event: 'Progress', chunk_length: 500 }], { downloaded: 500, total: null, percent: null }],
  ['the end with a known size', [{ event: 'Started', content_length: 400 }, { event: 'Progress', chunk_length: 10 }, { event: 'Finished' }], { downloaded: 400, total: 400, percent: 100 }],
  ['the end with an unknown size', [{ event: 'Started', content_length: null }, { event: 'Progress', chunk_length: 10 }, { event: 'Finished' }], { downloaded: 10, total: null, percent: null }],
] as [string, UpdateProgressEvent[], DownloadProgress][])('%s', (_, events, expected) => {
  expect(after(events)).toEqual(expected);
});
