// Every dialog from the keyboard: where focus starts, that Tab and Shift+Tab
// stay inside, and that focus goes back to the control that opened it.
import { describe, expect, it } from "vitest";
import { countOf, focused, open, place, useBrowser, type Opened } from "./helpers";
import type { Locator, Page } from "playwright-core";

const browser = useBrowser();
const ADMIN_LOCK = { edition: "admin", locked: false, defaultLogin: false };
const ADMIN_SHELL = {
  lock_state: ADMIN_LOCK,
  list_places: [place({ deviceId: "111 111 111", name: "Front desk" })],
  client_pin: null,
};

interface Case {
  name: string;
  shell: Record<string, unknown>;
  opener: string;
  dialog: string;
  /** The accessible name of the control that has the focus once the dialog is open. */
  first: string;
}

const CASES: Case[] = [
  { name: "Change password", shell: {}, opener: "Change password", dialog: "Change connection password", first: "Your own number (8 to 12 digits)" },
  { name: "Add client", shell: ADMIN_SHELL, opener: "Add client", dialog: "Add a client", first: "Name" },
  { name: "Edit client", shell: ADMIN_SHELL, opener: "Edit Front desk", dialog: "Edit client", first: "Name" },
  { name: "Sending from", shell: ADMIN_SHELL, opener: "Sending from Front desk", dialog: "Sending from Front desk", first: "Close dialog" },
];

async function start(shell: Record<string, unknown>, opener: string): Promise<Opened & { opener: Locator }> {
  const opened = await open(browser(), { shell, clock: true });
  const button = opened.page.getByRole("button", { name: opener, exact: true });
  await button.waitFor();
  return { ...opened, opener: button };
}

/** Presses a key repeatedly; after each press the focus must still be inside the dialog. */
async function staysInside(page: Page, dialog: Locator, key: string, presses = 8): Promise<void> {
  const names: string[] = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(key);
    const where = await dialog.evaluate((d) => ({
      inside: d.contains(document.activeElement),
      name: document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "",
    }));
    names.push(where.name);
    expect(where.inside, `${key} #${i + 1} left the dialog (focus went through ${names.join(", ")})`).toBe(true);
  }
}

describe("dialogs from the keyboard", () => {
  it.each(CASES)("$name: opens with Enter, keeps Tab inside, and Escape gives the focus back", async (c) => {
    const { page, opener } = await start(c.shell, c.opener);
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: c.dialog });
    await dialog.waitFor();
    const first = c.first === "Close dialog" ? dialog.getByRole("button", { name: c.first }) : dialog.getByLabel(c.first, { exact: true });
    expect(await focused(first)).toBe(true);

    await staysInside(page, dialog, "Tab");
    await staysInside(page, dialog, "Shift+Tab");

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await focused(opener)).toBe(true);
  });

  it("Saved, but not checked: OK takes the focus, and closing gives it back to Add client", async () => {
    const { page, opener } = await start({ ...ADMIN_SHELL, save_place: { unchecked: "The other PC is offline" } }, "Add client");
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Add a client" }).waitFor();
    await page.keyboard.type("Lab");
    await page.getByLabel("ID", { exact: true }).fill("444 555 666");
    await page.getByLabel("ID", { exact: true }).press("Enter");

    const dialog = page.getByRole("dialog", { name: "Saved, but not checked" });
    await dialog.waitFor();
    expect(await focused(dialog.getByRole("button", { name: "OK" }))).toBe(true);
    await staysInside(page, dialog, "Tab", 4);
    await staysInside(page, dialog, "Shift+Tab", 4);
    await dialog.getByRole("button", { name: "OK" }).focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    expect(await focused(opener)).toBe(true);
    expect(await countOf(page, "save_place")).toBe(1);
  });

  it("gives the focus back to a control that was pressed without taking the focus", async () => {
    // WebKit, which the desktop shell uses, does not focus a button on a click.
    const { page, opener } = await start(ADMIN_SHELL, "Edit Front desk");
    await opener.evaluate((button) => {
      (document.activeElement as HTMLElement | null)?.blur();
      button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      (button as HTMLElement).click();
    });
    const dialog = page.getByRole("dialog", { name: "Edit client" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await focused(opener)).toBe(true);
  });
});
