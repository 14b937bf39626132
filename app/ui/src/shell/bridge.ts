// The one test of where the page runs. Inside the desktop shell the program
// registers a script-message handler named "core"; in an ordinary browser there
// is none and the interface runs in preview mode.

export interface CommandMessage {
  cmd: string;
  args: Record<string, unknown>;
}

export interface CoreHandler {
  postMessage(message: CommandMessage): Promise<unknown>;
}

interface ShellWindow {
  webkit?: { messageHandlers?: { core?: CoreHandler } };
}

export function coreHandler(): CoreHandler | undefined {
  return (window as unknown as ShellWindow).webkit?.messageHandlers?.core;
}

export function inShell(): boolean {
  return coreHandler() !== undefined;
}

// The shell's own modules are loaded on first use only, so the preview never
// fetches them. Each is asked of the module loader once: a command call is
// made several times a second and need not go through it every time.
function once<T>(load: () => Promise<T>): () => Promise<T> {
  let loaded: Promise<T> | undefined;
  return () =>
    (loaded ??= load().catch((error: unknown) => {
      loaded = undefined;
      throw error;
    }));
}

export const loadCore = once(() => import("./core"));
export const loadEvents = once(() => import("./event"));
export const loadWindow = once(() => import("./window"));
export const loadWebview = once(() => import("./webview"));
