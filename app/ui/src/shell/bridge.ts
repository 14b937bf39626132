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
// fetches them.
export const loadCore = () => import("./core");
export const loadEvents = () => import("./event");
export const loadWindow = () => import("./window");
export const loadWebview = () => import("./webview");
