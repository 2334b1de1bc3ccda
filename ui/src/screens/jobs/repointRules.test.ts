import { describe, expect, it } from 'vitest';
import { repointQuestion } from './repointRules';

describe('repointQuestion', () => {
  it.each([
    [{ moved: 12, replaced: 0 }, '12 copies will be moved to Team.'],
    [{ moved: 0, replaced: 1 }, '1 copy will be deleted from Work and created anew in Team.'],
    [
      { moved: 1, replaced: 3 },
      '1 copy will be moved to Team. 3 copies will be deleted from Work and created anew in Team.',
    ],
    [{ moved: 0, replaced: 0 }, null],
  ])('%o', (preview, question) => {
    expect(repointQuestion(preview, 'Work', 'Team')).toBe(question);
  });
});
