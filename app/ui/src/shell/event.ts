// Events from the shell: it calls window.__brivelShell.emit(name, payload) and
// this module hands each event to the listeners registered for its name.

type Listener = (payload: unknown) => void;

interface ShellHub {
  emit?: (name: string, payload?: unknown) => void;
  [key: string]: unknown;
}

const listeners = new Map<string, Set<Listener>>();

function emit(name: string, payload?: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`listener for "${name}" failed`, error);
    }
  }
}

const host = window as unknown as { __brivelShell?: ShellHub };
host.__brivelShell = Object.assign(host.__brivelShell ?? {}, { emit });

/** Registers a listener; the returned function removes it. */
export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}
