// Files dragged over the window, as the shell reports them. Positions are in
// physical pixels.
import { listen } from "./event";

export type DragDropEvent =
  | { type: "enter"; x: number; y: number }
  | { type: "over"; x: number; y: number }
  | { type: "leave" }
  | { type: "drop"; paths: string[]; x: number; y: number };

interface Payload {
  x?: unknown;
  y?: unknown;
  paths?: unknown;
}

function position(payload: unknown): { x: number; y: number } {
  const { x, y } = (payload ?? {}) as Payload;
  return { x: typeof x === "number" ? x : 0, y: typeof y === "number" ? y : 0 };
}

function paths(payload: unknown): string[] {
  const { paths: list } = (payload ?? {}) as Payload;
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === "string") : [];
}

export function onDragDropEvent(handler: (event: DragDropEvent) => void): () => void {
  const stops = [
    listen("drag-enter", (p) => handler({ type: "enter", ...position(p) })),
    listen("drag-over", (p) => handler({ type: "over", ...position(p) })),
    listen("drag-leave", () => handler({ type: "leave" })),
    listen("drag-drop", (p) => handler({ type: "drop", paths: paths(p), ...position(p) })),
  ];
  return () => stops.forEach((stop) => stop());
}
