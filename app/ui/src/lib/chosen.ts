import type { Chosen } from "./types";

/** Adds items in order, skipping any path that is already in the list (or earlier in items). */
export function mergeChosen(list: readonly Chosen[], items: readonly Chosen[]): Chosen[] {
  const seen = new Set(list.map((item) => item.path));
  const merged = [...list];
  for (const item of items) {
    if (seen.has(item.path)) continue;
    seen.add(item.path);
    merged.push(item);
  }
  return merged;
}

export function removeChosen(list: readonly Chosen[], path: string): Chosen[] {
  return list.filter((item) => item.path !== path);
}
