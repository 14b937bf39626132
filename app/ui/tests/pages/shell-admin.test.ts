// The admin edition's screens inside the (stubbed) shell.
import { describe, expect, it } from "vitest";
import {
  argsOf,
  calls,
  countOf,
  defer,
  dragOverUntil,
  emit,
  eventsReady,
  expectNoProblems,
  fail,
  open,
  place,
  setReply,
  settle,
  useBrowser,
  type Opened,
} from "./helpers";

const browser = useBrowser();
const ADMIN_LOCK = { edition: "admin", locked: false, defaultLogin: true };
const CLIENTS = [
  place({ deviceId: "111 111 111", name: "Front desk", online: true, canSend: true }),
  place({ deviceId: "222 222 222", name: "Branch office", online: false }),
  place({ deviceId: "333 333 333", name: "Warehouse", online: null, needsPassword: true }),
];
const ZIP = { path: "/srv/update.zip", name: "update.zip", isFolder: false, size: 2048 };

async function admin(shell: Record<string, unknown> = {}, deviceScaleFactor = 1): Promise<Opened> {
  const opened = await open(browser(), {
    shell: { lock_state: ADMIN_LOCK, list_places: CLIENTS, ...shell },
    deviceScaleFactor,
    clock: true,
  });
  await opened.page.getByRole("tab", { name: "Send files", selected: true }).waitFor();
  await opened.page.getByRole("checkbox", { name: "Front desk" }).waitFor();
  return opened;
}

describe("Send files", () => {
  it("shows each client's state and sends to the ticked ones in list order", async () => {
    const opened = await admin({ browse: [ZIP], send: null });
    const { page } = opened;
    const sendButton = page.getByRole("button", { name: /^Send( to \d clients)?$/ });
    await page.getByText("offline, will send when back").waitFor();
    await page.getByText("edit to enter its 8-digit password").waitFor();
    expect(await page.getByRole("button", { name: "Sending from Front desk" }).innerText()).toBe("Can send to you");
    expect(await page.getByRole("button", { name: "Sending from Branch office" }).innerText()).toBe("Allow sending");
    // Presence null shows no dot: two dots for three clients, plus this PC's own.
    expect(await page.locator('li[data-place] [role="img"]').count()).toBe(2);

    await page.getByText("Choose something to send").waitFor();
    await page.getByRole("button", { name: "Choose files" }).click();
    await page.getByText("Tick at least one client").waitFor();
    expect(await sendButton.isDisabled()).toBe(true);

    await page.getByRole("checkbox", { name: "Warehouse" }).check();
    expect(await sendButton.innerText()).toBe("Send");
    await page.getByRole("checkbox", { name: "Front desk" }).check();
    expect(await sendButton.innerText()).toBe("Send to 2 clients");
    await sendButton.click();
    await expect.poll(() => argsOf(page, "send")).toEqual([
      { placeIds: ["111 111 111", "333 333 333"], paths: [ZIP.path] },
    ]);
    await page.getByRole("button", { name: "Remove update.zip" }).waitFor({ state: "detached" });
    expectNoProblems(opened);
  });

  it("Select all ticks every client, then offers Select none; one client has neither", async () => {
    const { page } = await admin();
    await page.getByRole("button", { name: "Select all" }).click();
    for (const c of CLIENTS) expect(await page.getByRole("checkbox", { name: c.name }).isChecked()).toBe(true);
    await page.getByRole("button", { name: "Select none" }).click();
    for (const c of CLIENTS) expect(await page.getByRole("checkbox", { name: c.name }).isChecked()).toBe(false);


    const single = await open(browser(), { shell: { lock_state: ADMIN_LOCK, list_places: [CLIENTS[0]] } });
    await single.page.getByRole("checkbox", { name: "Front desk" }).waitFor();
    expect(await single.page.getByRole("button", { name: /^Select (all|none)$/ }).count()).toBe(0);
  });

  it("says when there are no clients yet, once the list has answered", async () => {
    const { page } = await open(browser(), { shell: { lock_state: ADMIN_LOCK, list_places: defer("places") }, clock: true });
    await page.getByRole("heading", { name: "Send to" }).waitFor();
    await expect.poll(() => countOf(page, "list_places")).toBe(1);
    const none = page.getByText("No clients yet. Add each one once, with the ID and password it shows.");
    expect(await none.count()).toBe(0);
    await settle(page, "places", []);
    await none.waitFor();
    expect(await page.getByRole("button", { name: "Send" }).count()).toBe(0);
  });

  it.each([1, 2])("a drop on a client row sends there at once (pixel ratio %i)", async (ratio) => {
    const opened = await admin({ describe_paths: [ZIP], send: null }, ratio);
    const { page } = opened;
    expect(await page.evaluate(() => window.devicePixelRatio)).toBe(ratio);
    const row = page.locator('li[data-place="222 222 222"]');
    await row.waitFor();
    await eventsReady(page);
    const { x, y } = await dragOverUntil(
      page,
      async () => {
        const box = (await row.boundingBox())!;
        return { x: (box.x + box.width / 2) * ratio, y: (box.y + box.height / 2) * ratio };
      },
      page.locator('li[data-place="222 222 222"][data-dragging="true"]'),
    );
    expect(await page.getByRole("region", { name: "Files to send" }).getAttribute("data-dragging")).toBeNull();
    await emit(page, "drag-drop", { paths: [ZIP.path], x, y });
    await expect.poll(() => argsOf(page, "send")).toEqual([{ placeIds: ["222 222 222"], paths: [ZIP.path] }]);
    expect(await page.getByRole("button", { name: "Remove update.zip" }).count()).toBe(0);

    // Elsewhere the drop zone lights up and a drop adds to the chosen list.
    await emit(page, "drag-over", { x: 10 * ratio, y: 200 * ratio });
    await page.locator('section[data-dragging="true"]').waitFor();
    await emit(page, "drag-drop", { paths: [ZIP.path], x: 10 * ratio, y: 200 * ratio });
    await page.getByRole("button", { name: "Remove update.zip" }).waitFor();
    expect(await countOf(page, "send")).toBe(1);
    expectNoProblems(opened);
  });
});

describe("client dialog", () => {
  it("adds a client; a reply with a reason says it was saved but not checked", async () => {
    const opened = await admin({ save_place: defer("save") });
    const { page } = opened;
    await page.getByRole("button", { name: "Add client" }).click();
    const dialog = page.getByRole("dialog", { name: "Add a client" });
    await dialog.waitFor();
    expect(await page.getByLabel("Name").evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.getByLabel("Durezudion password (8 digits)").getAttribute("placeholder")).toBe("1234 5678");
    await page.getByLabel("Name").fill("Lab");
    await page.getByLabel("ID", { exact: true }).fill("444-555-666");
    await page.getByLabel("Durezudion password (8 digits)").fill("1234 5678");
    await dialog.getByRole("button", { name: "Add client" }).click();
    await dialog.getByRole("button", { name: "Checking…" }).waitFor();
    await settle(page, "save", { unchecked: "The other PC is offline" });

    await page.getByRole("dialog", { name: "Saved, but not checked" }).waitFor();
    await page
      .getByText("The other PC is offline, so the password couldn’t be checked. It will be checked when you first send.")
      .waitFor();
    expect(await argsOf(page, "save_place")).toEqual([
      { previousId: null, deviceId: "444-555-666", name: "Lab", password: "1234 5678" },
    ]);
    const reads = await countOf(page, "list_places");
    await page.getByRole("button", { name: "OK" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expect.poll(() => countOf(page, "list_places")).toBe(reads + 1);
    expectNoProblems(opened);
  });

  it("edits a client: prefilled, errors shown, Remove needs a second press", async () => {
    const { page } = await admin({ save_place: fail("the ID is 9 digits"), remove_place: null });
    await page.getByRole("button", { name: "Edit Branch office" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit client" });
    await dialog.waitFor();
    expect(await page.getByLabel("Name").inputValue()).toBe("Branch office");
    expect(await page.getByLabel("ID", { exact: true }).inputValue()).toBe("222 222 222");
    expect(await page.getByLabel("Durezudion password (8 digits)").getAttribute("placeholder")).toBe("Unchanged");
    await dialog.getByRole("button", { name: "Save" }).click();
    expect(await dialog.getByRole("alert").innerText()).toBe("the ID is 9 digits");
    expect(await argsOf(page, "save_place")).toEqual([
      { previousId: "222 222 222", deviceId: "222 222 222", name: "Branch office", password: "" },
    ]);

    await dialog.getByRole("button", { name: "Remove" }).click();
    await dialog.getByRole("button", { name: "Click again to remove" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await argsOf(page, "remove_place")).toEqual([{ deviceId: "222 222 222" }]);
  });

  it("a client that needs its password shows the plain placeholder; Escape closes and re-reads", async () => {
    const { page } = await admin();
    await page.getByRole("button", { name: "Edit Warehouse" }).click();
    expect(await page.getByLabel("Durezudion password (8 digits)").getAttribute("placeholder")).toBe("1234 5678");
    const reads = await countOf(page, "list_places");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expect.poll(() => countOf(page, "list_places")).toBe(reads + 1);
  });
});

describe("access dialog", () => {
  it("allows sending, shows and copies the PIN, renews it and removes access", async () => {
    const opened = await admin({ client_pin: null, allow_sending: "31862604", stop_sending: null });
    const { page } = opened;
    await page.getByRole("button", { name: "Sending from Branch office" }).click();
    const dialog = page.getByRole("dialog", { name: "Sending from Branch office" });
    await dialog.getByText("Branch office can’t send you anything.", { exact: false }).waitFor();
    expect(await argsOf(page, "client_pin")).toEqual([{ deviceId: "222 222 222" }]);

    await dialog.getByRole("button", { name: "Allow sending" }).click();
    await dialog.getByText("Enter these on Branch office, once. The PIN works until you remove access.").waitFor();
    expect(await dialog.getByTestId("secure-pin").innerText()).toBe("3186 2604");
    await dialog.getByText("482 915 376").waitFor();

    await dialog.getByRole("button", { name: "Copy ID and PIN" }).click();
    await dialog.getByRole("button", { name: "Copied" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      "Brivel Ruzuror\nAdmin ID: 482 915 376\nSecure PIN: 3186 2604",
    );

    await setReply(page, "allow_sending", "111122223333");
    await dialog.getByRole("button", { name: "New PIN" }).click();
    await dialog.getByText("1111 2222 3333").waitFor();

    await dialog.getByRole("button", { name: "Remove access" }).click();
    await dialog.getByRole("button", { name: "Allow sending" }).waitFor();
    expect((await calls(page)).filter((c) => /sending$/.test(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ["allow_sending", { deviceId: "222 222 222" }],
      ["allow_sending", { deviceId: "222 222 222" }],
      ["stop_sending", { deviceId: "222 222 222" }],
    ]);
    expectNoProblems(opened);
  });

  it("shows only the title and the error when the PIN cannot be read", async () => {
    const { page } = await admin({ client_pin: fail("only the admin app can do that"), this_pc: { deviceId: "", connectionPassword: "1", name: "x", connected: false } });
    await page.getByRole("button", { name: "Sending from Front desk" }).click();
    const dialog = page.getByRole("dialog", { name: "Sending from Front desk" });
    expect(await dialog.getByRole("alert").innerText()).toBe("only the admin app can do that");
    expect(await dialog.getByRole("button").allInnerTexts()).toEqual([""]); // only the close cross
  });

  it("shows connecting… and keeps copying off until this PC's ID is known", async () => {
    const { page } = await admin({ client_pin: "31862604", this_pc: { deviceId: "", connectionPassword: "1", name: "x", connected: false } });
    await page.getByRole("button", { name: "Sending from Front desk" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("connecting…").waitFor();
    expect(await dialog.getByRole("button", { name: "Copy ID and PIN" }).isDisabled()).toBe(true);
  });
});

describe("app login and lock", () => {
  it("checks the repeated password before calling, then changes the login", async () => {
    const opened = await admin({ login_name: "boss", change_login: null });
    const { page } = opened;
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "App login" }).waitFor();
    await page.getByText("This PC still uses the initial login").waitFor();
    expect(await page.getByLabel("Username").inputValue()).toBe("boss");
    const change = page.getByRole("button", { name: "Change login" });
    expect(await change.isDisabled()).toBe(true);

    await page.getByLabel("Current password").fill("old-password");
    await page.getByLabel("New password (at least 8 characters)").fill("new-password-1");
    await page.getByLabel("New password again").fill("new-password-2");
    await change.click();
    expect(await page.getByRole("alert").innerText()).toBe("The new passwords don't match.");
    expect(await countOf(page, "change_login")).toBe(0);

    await setReply(page, "lock_state", { ...ADMIN_LOCK, defaultLogin: false });
    await page.getByLabel("New password again").fill("new-password-1");
    await change.click();
    await page.getByRole("status").filter({ hasText: "Login changed." }).waitFor();
    expect(await argsOf(page, "change_login")).toEqual([
      { currentPassword: "old-password", username: "boss", newPassword: "new-password-1" },
    ]);
    for (const label of ["Current password", "New password (at least 8 characters)", "New password again"]) {
      expect(await page.getByLabel(label).inputValue()).toBe("");
    }
    await page.getByText("This PC still uses the initial login").waitFor({ state: "detached" });

    await setReply(page, "change_login", fail("wrong username or password"));
    await page.getByLabel("Current password").fill("x");
    await page.getByLabel("New password (at least 8 characters)").fill("y");
    await page.getByLabel("New password again").fill("y");
    await change.click();
    expect(await page.getByRole("alert").innerText()).toBe("wrong username or password");
    expectNoProblems(opened);
  });

  it("Lock calls lock and reads the lock state, which brings back the sign-in card", async () => {
    const { page } = await admin({ lock: null });
    await setReply(page, "lock_state", { ...ADMIN_LOCK, locked: true });
    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === "lock" || c === "lock_state");
    expect(order).toEqual(["lock_state", "lock", "lock_state"]);
  });
});
