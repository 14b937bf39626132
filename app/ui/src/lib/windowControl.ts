import { inShell, loadWindow } from "../shell/bridge";

type Action = "minimize" | "toggleMaximize" | "close" | "startDragging";

/** Acts on the window the page is shown in; does nothing in preview mode. */
export async function windowControl(action: Action): Promise<void> {
  if (!inShell()) return;
  try {
    const module = await loadWindow();
    await module[action]();
  } catch (error) {
    console.warn(`window ${action} failed`, error);
  }
}
