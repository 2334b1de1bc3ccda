// Hands each job's colour to the style sheet as custom properties, so that one set of status
// rules serves every job. The tint is the colour at 14 % opacity (alpha 0x24).
import type { CSSProperties } from 'react';

export interface JobPaint {
  colourOf: (pairId: string) => string;
  styleOf: (pairId: string) => CSSProperties;
}

const FALLBACK_COLOUR = '#7a7a72';

export function jobPaint(colours: ReadonlyMap<string, string>): JobPaint {
  const colourOf = (pairId: string) => colours.get(pairId) ?? FALLBACK_COLOUR;
  return {
    colourOf,
    styleOf: (pairId) => ({ '--job': colourOf(pairId), '--job-tint': `${colourOf(pairId)}24` }) as CSSProperties,
  };
}
