/** Writes a text to the clipboard; says whether it worked. */
export async function writeClipboard(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Not allowed here (custom scheme, no permission): fall back below.
  }
  return legacyCopy(text);
}

function legacyCopy(text: string): boolean {
  const helper = document.createElement("textarea");
  helper.value = text;
  helper.setAttribute("readonly", "");
  helper.setAttribute("aria-hidden", "true");
  helper.className = "clipboard-helper";
  document.body.appendChild(helper);
  const active = document.activeElement as HTMLElement | null;
  helper.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  helper.remove();
  active?.focus();
  return ok;
}
