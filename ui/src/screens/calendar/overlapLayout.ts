// Side-by-side placement of the timed events of one day column: events that overlap, directly
// or through a chain of others, form a group that shares its columns; each event takes the
// first column free at its start.

export interface Span {
  start: number;
  end: number;
}

export interface Placement<Item> {
  item: Item;
  column: number;
  columns: number;
}

export function overlapLayout<Item extends Span>(items: readonly Item[]): Placement<Item>[] {
  const ordered = [...items].sort((a, b) => a.start - b.start || b.end - a.end);
  const placed: Placement<Item>[] = [];
  let group: Placement<Item>[] = [];
  let columnEnds: number[] = [];
  let groupEnd = -Infinity;

  const closeGroup = () => {
    for (const placement of group) placement.columns = Math.max(1, columnEnds.length);
    group = [];
    columnEnds = [];
  };

  for (const item of ordered) {
    if (group.length > 0 && item.start >= groupEnd) closeGroup();
    let column = columnEnds.findIndex((end) => end <= item.start);
    if (column < 0) column = columnEnds.length;
    columnEnds[column] = item.end;
    groupEnd = group.length === 0 ? item.end : Math.max(groupEnd, item.end);
    const placement = { item, column, columns: 1 };
    group.push(placement);
    placed.push(placement);
  }
  closeGroup();
  return placed;
}
