import { useCallback, useEffect, useRef, useState } from "react";
import { inShell, loadWebview } from "../shell/bridge";
import { api } from "./api";
import { writeClipboard } from "./clipboard";
import { errorText } from "./errors";
import type { Chosen } from "./types";

export interface Polled<T> {
  /** The last successful answer; undefined until the first one. */
  value: T | undefined;
  loaded: boolean;
  /** Reads again at once. */
  reload: () => Promise<void>;
}

/** The answer as text, to tell whether a poll brought anything new; null when it cannot be written as JSON. */
function answerText(value: unknown): string | null {
  try {
    return JSON.stringify(value) ?? null;
  } catch {
    return null;
  }
}

/**
 * Calls `fetch` when the component appears and then every `periodMs` until it
 * goes away. A failed call is ignored and the last value stays. A tick is
 * skipped while the previous poll is still unanswered, and an answer older
 * than one already shown is dropped. An answer equal to the one shown changes
 * nothing, so an idle screen is not drawn again on every poll. While the page
 * is hidden nothing is polled; showing it reads at once.
 */
export function usePoll<T>(fetch: () => Promise<T>, periodMs: number): Polled<T> {
  const [state, setState] = useState<{ value: T | undefined; loaded: boolean }>({
    value: undefined,
    loaded: false,
  });
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const issued = useRef(0);
  const applied = useRef(0);
  const pollInFlight = useRef(false);
  const alive = useRef(true);
  const shownText = useRef<string | null>(null);

  const read = useCallback(async () => {
    const seq = ++issued.current;
    try {
      const value = await fetchRef.current();
      if (!alive.current || seq < applied.current) return;
      applied.current = seq;
      const text = answerText(value);
      if (text !== null && text === shownText.current) return;
      shownText.current = text;
      setState({ value, loaded: true });
    } catch {
      // Polls fail quietly; the screen keeps what it had.
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    const tick = () => {
      // A page nobody can see (its window hidden in the tray or minimised) asks nothing; it reads again the
      // moment it is shown.
      if (document.visibilityState === "hidden") return;
      if (pollInFlight.current) return;
      pollInFlight.current = true;
      void read().finally(() => {
        pollInFlight.current = false;
      });
    };
    tick();
    const timer = window.setInterval(tick, periodMs);
    document.addEventListener("visibilitychange", tick);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", tick);
    };
  }, [read, periodMs]);

  return { ...state, reload: read };
}

export type ActionResult<T> = { ok: true; value: T } | { ok: false; busy?: true };

/**
 * Runs one user action at a time and keeps its error text for an alert line.
 * A second start while one runs does nothing (and says so with `busy`), so a
 * quick second press cannot send the same thing twice.
 */
export function useAction() {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(async <T,>(action: () => Promise<T>): Promise<ActionResult<T>> => {
    if (running.current) return { ok: false, busy: true };
    running.current = true;
    setError("");
    setBusy(true);
    try {
      const value = await action();
      return { ok: true, value };
    } catch (e) {
      setError(errorText(e));
      return { ok: false };
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { error, setError, busy, run };
}

export const COPIED_MARK_MS = 1500;

/** Copies a text and marks the button as copied for a moment. */
export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = useCallback((text: string) => {
    void writeClipboard(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), COPIED_MARK_MS);
    });
  }, []);
  return [copied, copy];
}

export interface DragState {
  /** Files are being dragged over the window. */
  over: boolean;
  /** The place under the pointer (the `data-place` of the element there), or null. */
  place: string | null;
}

const NOT_DRAGGING: DragState = { over: false, place: null };

/** The `data-place` value at a position in physical pixels, or null. */
export function placeAt(x: number, y: number): string | null {
  const ratio = window.devicePixelRatio || 1;
  const element = document.elementFromPoint(x / ratio, y / ratio);
  return element?.closest("[data-place]")?.getAttribute("data-place") ?? null;
}

/**
 * Files dragged onto the window from outside (inside the shell only). A drop
 * is described by the program and handed on with the place it landed on.
 */
export function useFileDrop(
  enabled: boolean,
  onDrop: (items: Chosen[], place: string | null) => void,
  onError: (text: string) => void,
): DragState {
  const [state, setState] = useState<DragState>(NOT_DRAGGING);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const onDropRef = useRef(onDrop);
  onDropRef.current = onDrop;
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;

  useEffect(() => {
    if (!enabled) setState(NOT_DRAGGING);
  }, [enabled]);

  useEffect(() => {
    if (!inShell()) return;
    let stop: (() => void) | undefined;
    let gone = false;
    void loadWebview().then(({ onDragDropEvent }) => {
      if (gone) return;
      stop = onDragDropEvent((event) => {
        if (!enabledRef.current) {
          setState(NOT_DRAGGING);
          return;
        }
        switch (event.type) {
          case "enter":
            return;
          case "over": {
            const place = placeAt(event.x, event.y);
            setState((old) => (old.over && old.place === place ? old : { over: true, place }));
            return;
          }
          case "leave":
            setState(NOT_DRAGGING);
            return;
          case "drop": {
            setState(NOT_DRAGGING);
            const place = placeAt(event.x, event.y);
            api.describePaths(event.paths).then(
              (items) => {
                if (items.length > 0 && enabledRef.current) onDropRef.current(items, place);
              },
              (e) => onErrorRef.current(errorText(e)),
            );
            return;
          }
        }
      });
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  return state;
}
