// Command calls through the shell's bridge. The handler's promise resolves with
// the command's JSON reply (already parsed) or rejects with the command's error
// text.
import { errorText } from "../lib/errors";
import { coreHandler } from "./bridge";

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = coreHandler();
  if (!handler) throw new Error("not running inside the desktop shell");
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}
