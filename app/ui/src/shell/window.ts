// Control of the window the page is shown in. The shell acts on the window
// that sent the message.
import { invoke } from "./core";

export const minimize = () => invoke<null>("window:minimize");
export const toggleMaximize = () => invoke<null>("window:toggle_maximize");
export const close = () => invoke<null>("window:close");
export const startDragging = () => invoke<null>("window:start_dragging");
