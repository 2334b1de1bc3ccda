import { describe, expect, it } from 'vitest';
import { overlapLayout } from './overlapLayout';

const span = (name: string, start: number, end: number) => ({ name, start, end });

describe('overlap layout of one day', () => {
  it.each([
    [
      'a chain of three shares two columns; a later event starts a new group',
      [span('a', 9, 10), span('b', 9.5, 11), span('c', 10, 10.5), span('d', 11, 12)],
      { a: [0, 2], b: [1, 2], c: [0, 2], d: [0, 1] },
    ],
    ['equal starts put the longer first', [span('short', 9, 10), span('long', 9, 11)], { long: [0, 2], short: [1, 2] }],
    [
      'an event spanning the day holds everything in one group',
      [span('morning', 9, 10), span('day', 0, 24), span('evening', 18, 19), span('late', 18.5, 20)],
      { day: [0, 3], morning: [1, 3], evening: [1, 3], late: [2, 3] },
    ],
    ['back to back events do not overlap', [span('x', 10, 11), span('y', 11, 12)], { x: [0, 1], y: [0, 1] }],
    ['nothing', [], {}],
  ])('%s', (_case, spans, expected) => {
    const placed = Object.fromEntries(overlapLayout(spans).map((p) => [p.item.name, [p.column, p.columns]]));
    expect(placed).toEqual(expected);
  });
});
