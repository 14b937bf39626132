// The client's Home tab inside the (stubbed) shell: what each action sends and
// what the screen shows of the answers.
import { describe, expect, it } from "vitest";
import {
  SAMPLE_PC,
  advance,
  argsOf,
  countOf,
  defer,
  dragOverUntil,
  emit,
  eventsReady,
  expectNoProblems,
  fail,
  inView,
  job,
  open,
  place,
  queueReplies,
  setReply,
  shownWithin,
  settle,
  useBrowser,
  type Opened,
} from "./helpers";

const browser = useBrowser();
const ADMIN = place({});
const ZIP = { path: "/home/you/update.zip", name: "update.zip", isFolder: false, size: 104857600 };
const PHOTOS = { path: "/home/you/Photos", name: "Photos", isFolder: true, size: 0 };

async function home(
  shell: Record<string, unknown>,
  extra: { clock?: boolean; viewport?: { width: number; height: number } } = {},
): Promise<Opened> {
  // The clock stands still, so nothing is re-read unless an action asks for it.
  const opened = await open(browser(), { shell, clock: true, ...extra });
  await opened.page.getByRole("tab", { name: "Home", selected: true }).waitFor();
  return opened;
}

describe("PIN form", () => {
  it("with no saved place shows the form without Cancel and no drop zone, and ignores drops", async () => {
    const { page } = await home({ list_places: [], describe_paths: [ZIP] });
    await page.getByRole("heading", { name: "Sending is locked" }).waitFor();
    expect(await page.getByLabel("Admin ID").inputValue()).toBe("");
    expect(await page.getByLabel("Secure PIN").inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    expect(await page.getByText("Drop files or folders here").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Unlock sending" }).isDisabled()).toBe(true);

    await eventsReady(page);
    await emit(page, "drag-over", { x: 500, y: 300 });
    await emit(page, "drag-drop", { paths: [ZIP.path], x: 500, y: 300 });
    await page.waitForTimeout(100);
    expect(await countOf(page, "describe_paths")).toBe(0);
  });

  it("shows neither the form nor the drop zone, and a placeholder for this PC, before the first answers", async () => {
    const { page } = await home({ list_places: defer("places"), this_pc: defer("pc"), list_transfers: [job({ id: 3 })] });
    await page.locator('[data-job="3"]').waitFor();
    await expect.poll(() => countOf(page, "list_places")).toBe(1);
    const placeholder = page.locator('[aria-busy="true"]');
    expect(await placeholder.count()).toBe(1);
    expect(await page.getByRole("heading", { name: "Sending is locked" }).count()).toBe(0);
    expect(await page.getByRole("region", { name: "Files to send" }).count()).toBe(0);
    expect(await page.getByText("Sending is unlocked").count()).toBe(0);

    await settle(page, "places", []);
    await page.getByRole("heading", { name: "Sending is locked" }).waitFor();
    await settle(page, "pc", SAMPLE_PC);
    await page.getByTestId("device-id").waitFor();
    expect(await placeholder.count()).toBe(0);
  });

  it("stays busy until the places are read again, so one press sends once", async () => {
    const { page } = await home({ save_place: { unchecked: null } });
    await page.getByLabel("Admin ID").fill("118402557");
    await page.getByLabel("Secure PIN").fill("12345678");
    await queueReplies(page, "list_places", defer("reread"));
    await page.getByRole("button", { name: "Unlock sending" }).click();
    await expect.poll(() => countOf(page, "list_places")).toBe(2);
    expect(await page.getByRole("button", { name: "Unlock sending" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Checking…" }).isDisabled()).toBe(true);
    await page.getByLabel("Secure PIN").press("Enter");
    await page.waitForTimeout(100);
    expect(await countOf(page, "save_place")).toBe(1);

    await settle(page, "reread", [ADMIN]);
    await page.getByText("Sending is unlocked").waitFor();
    expect(await countOf(page, "save_place")).toBe(1);
  });

  it("drops letters typed into number fields", async () => {
    const { page } = await home({});
    const field = page.getByLabel("Admin ID");
    await field.pressSequentially("12a3 4b5-6x");
    expect(await field.inputValue()).toBe("123 45-6");
    expect(await field.getAttribute("inputmode")).toBe("numeric");
    expect(await field.getAttribute("autocomplete")).toBe("off");
  });

  it("sends what was typed, shows the command's error and keeps the values", async () => {
    const { page } = await home({ save_place: defer("save") });
    await page.getByLabel("Admin ID").fill("123 456 78");
    await page.getByLabel("Secure PIN").fill("1234 5678");
    await page.getByRole("button", { name: "Unlock sending" }).click();
    const checking = page.getByRole("button", { name: "Checking…" });
    await checking.waitFor();
    expect(await checking.isDisabled()).toBe(true);
    await settle(page, "save", fail("the ID is 9 digits"));

    expect(await page.getByRole("alert").innerText()).toBe("the ID is 9 digits");
    expect(await argsOf(page, "save_place")).toEqual([
      { previousId: null, deviceId: "123 456 78", name: "", password: "1234 5678" },
    ]);
    expect(await page.getByLabel("Admin ID").inputValue()).toBe("123 456 78");
    expect(await page.getByLabel("Secure PIN").inputValue()).toBe("1234 5678");
  });

  it("unlocks once the reply and the re-read of the places arrive", async () => {
    const { page } = await home({ save_place: { unchecked: null } });
    await page.getByLabel("Admin ID").fill("118402557");
    await page.getByLabel("Secure PIN").fill("12345678");
    await setReply(page, "list_places", [ADMIN]);
    await page.getByRole("button", { name: "Unlock sending" }).click();
    await page.getByText("Sending is unlocked").waitFor();
    expect(await countOf(page, "list_places")).toBe(2);
    expect(await page.getByRole("heading", { name: "Sending is locked" }).count()).toBe(0);
  });

  it("a place without a usable PIN shows the form prefilled with its ID", async () => {
    const { page } = await home({ list_places: [place({ needsPassword: true })], save_place: { unchecked: null } });
    await page.getByRole("heading", { name: "Sending is locked" }).waitFor();
    expect(await page.getByLabel("Admin ID").inputValue()).toBe("118 402 557");
    await page.getByLabel("Secure PIN").fill("87654321");
    await page.getByRole("button", { name: "Unlock sending" }).click();
    await expect.poll(() => argsOf(page, "save_place")).toEqual([
      { previousId: "118 402 557", deviceId: "118 402 557", name: "", password: "87654321" },
    ]);
  });
});

describe("unlocked card", () => {
  it("Change PIN prefills the admin's ID; Cancel returns without a call", async () => {
    const { page } = await home({ list_places: [ADMIN] });
    await page.getByRole("button", { name: "Change PIN" }).click();
    await page.getByRole("heading", { name: "Sending is locked" }).waitFor();
    expect(await page.getByLabel("Admin ID").inputValue()).toBe("118 402 557");
    expect(await page.getByLabel("Secure PIN").inputValue()).toBe("");
    expect(await page.getByText("Drop files or folders here").count()).toBe(0);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByText("Sending is unlocked").waitFor();
    expect(await countOf(page, "save_place")).toBe(0);
  });

  it("Change PIN on a scrolled screen brings the form's heading and fields into view", async () => {
    const jobs = Array.from({ length: 12 }, (_, i) =>
      job({ id: i + 1, title: `batch-${i + 1}.zip`, status: "done", done: 5, total: 5, message: "Delivered and verified" }),
    );
    const { page } = await home({ list_places: [ADMIN], list_transfers: jobs }, { viewport: { width: 880, height: 600 } });
    await page.locator('[data-job="12"]').waitFor();
    // Scrolled on until the unlocked card is at the top, the drop zone above it out of view.
    const change = page.getByRole("button", { name: "Change PIN" });
    await change.evaluate((button) => button.scrollIntoView({ block: "start" }));
    await change.click();
    const heading = page.getByRole("heading", { name: "Sending is locked" });
    await heading.waitFor();
    await expect.poll(() => inView(heading)).toBe(true);
    expect(await inView(page.getByLabel("Admin ID"))).toBe(true);
    expect(await inView(page.getByLabel("Secure PIN"))).toBe(true);
    expect(await inView(page.getByRole("button", { name: "Unlock sending" }))).toBe(true);
  });

  it("Lock sending removes the admin and reads the places again", async () => {
    const { page } = await home({ list_places: [ADMIN], remove_place: null });
    await setReply(page, "list_places", []);
    await page.getByRole("button", { name: "Lock sending" }).click();
    await page.getByRole("heading", { name: "Sending is locked" }).waitFor();
    expect(await argsOf(page, "remove_place")).toEqual([{ deviceId: "118 402 557" }]);
    expect(await countOf(page, "list_places")).toBe(2);
  });

  it.each([
    { online: false, dot: "offline", note: true },
    { online: true, dot: "online", note: false },
    { online: null, dot: null, note: false },
  ])("shows the admin's presence (online $online)", async ({ online, dot, note }) => {
    const { page } = await home({ list_places: [place({ online })] });
    const card = page.locator("div", { hasText: /^Sending is unlocked/ }).last();
    await card.waitFor();
    const dots = page.getByRole("img", { name: /^(online|offline)$/ });
    // The This-PC card has a dot of its own ("online" when connected).
    const names = await dots.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    expect(names.slice(1)).toEqual(dot ? [dot] : []);
    expect(await page.getByText("· admin offline, will send when back").count()).toBe(note ? 1 : 0);
  });
});

describe("sending", () => {
  it("chooses, merges by path, sends to the admin and clears the list only on success", async () => {
    const opened = await home({ list_places: [place({ online: false })], browse: [ZIP], send: fail("unknown place") });
    const { page } = opened;
    const send = page.getByRole("button", { name: "Send to admin" });
    expect(await send.isDisabled()).toBe(true);

    await page.getByRole("button", { name: "Choose files" }).click();
    await page.getByRole("button", { name: "Remove update.zip" }).waitFor();
    await queueReplies(page, "browse", [PHOTOS, ZIP]);
    await page.getByRole("button", { name: "Choose folder" }).click();
    await page.getByRole("button", { name: "Remove Photos" }).waitFor();
    expect(await argsOf(page, "browse")).toEqual([{ folders: false }, { folders: true }]);
    const chips = page.getByRole("list", { name: "Chosen files and folders" }).getByRole("listitem");
    expect(await chips.allInnerTexts()).toEqual(["update.zip\n100 MB", "Photos\nfolder"]);
    expect(await chips.first().locator("[title]").first().getAttribute("title")).toBe(ZIP.path);

    await send.click();
    expect(await page.getByRole("alert").innerText()).toBe("unknown place");
    expect(await chips.count()).toBe(2);

    // Choosing again is a new action: the old alert goes first.
    await page.getByRole("button", { name: "Choose files" }).click();
    await expect.poll(() => countOf(page, "browse")).toBe(3);
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    expect(await chips.count()).toBe(2);

    await setReply(page, "send", null);
    const before = await countOf(page, "list_transfers");
    await send.click();
    await chips.first().waitFor({ state: "detached" });
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await argsOf(page, "send")).toEqual([
      { placeIds: ["118 402 557"], paths: [ZIP.path, PHOTOS.path] },
      { placeIds: ["118 402 557"], paths: [ZIP.path, PHOTOS.path] },
    ]);
    expect(await countOf(page, "list_transfers")).toBe(before + 1);
    expectNoProblems(opened);
  });

  it("shows a failed choice as an alert", async () => {
    const { page } = await home({ list_places: [ADMIN], browse: fail("system call failed: file dialog: access denied") });
    await page.getByRole("button", { name: "Choose files" }).click();
    expect(await page.getByRole("alert").innerText()).toBe("system call failed: file dialog: access denied");
  });

  it.each([
    { width: 1040, height: 720 },
    { width: 880, height: 600 },
  ])("keeps Send to admin and the new transfer in view ($width x $height)", async (viewport) => {
    const older = job({ id: 3, title: "older.zip", status: "done", done: 5, total: 5, message: "Delivered and verified" });
    const { page } = await home({ list_places: [ADMIN], browse: [ZIP], send: null, list_transfers: [older] }, { viewport });
    await page.locator('[data-job="3"]').waitFor();
    const send = page.getByRole("button", { name: "Send to admin" });
    await page.getByRole("button", { name: "Choose files" }).click();
    await page.getByRole("button", { name: "Remove update.zip" }).waitFor();
    await expect.poll(() => inView(send)).toBe(true);

    await setReply(page, "list_transfers", [job({ id: 4, status: "queued" }), older]);
    await send.click();
    const card = page.locator('[data-job="4"]');
    await card.waitFor();
    await expect.poll(() => inView(card)).toBe(true);
    expect(await inView(send)).toBe(true);
  });

  it("takes files dropped on the window: highlight while over, describe, merge by path", async () => {
    const { page } = await home({ list_places: [ADMIN], describe_paths: [ZIP, PHOTOS] });
    const zone = page.getByRole("region", { name: "Files to send" });
    await zone.waitFor();
    await eventsReady(page);

    await emit(page, "drag-enter", { x: 10, y: 10 });
    expect(await zone.getAttribute("data-dragging")).toBeNull();
    await dragOverUntil(page, async () => ({ x: 500, y: 700 }), page.locator('[data-dragging="true"]'));
    await emit(page, "drag-leave");
    await page.locator('[data-dragging="true"]').waitFor({ state: "detached" });

    await emit(page, "drag-over", { x: 500, y: 300 });
    await emit(page, "drag-drop", { paths: [ZIP.path, PHOTOS.path, "/gone"], x: 500, y: 300 });
    await page.getByRole("button", { name: "Remove Photos" }).waitFor();
    expect(await zone.getAttribute("data-dragging")).toBeNull();
    expect(await argsOf(page, "describe_paths")).toEqual([{ paths: [ZIP.path, PHOTOS.path, "/gone"] }]);

    await setReply(page, "describe_paths", [ZIP]);
    await emit(page, "drag-drop", { paths: [ZIP.path], x: 500, y: 300 });
    await expect.poll(() => countOf(page, "describe_paths")).toBe(2);
    const chips = page.getByRole("list", { name: "Chosen files and folders" }).getByRole("listitem");
    expect(await chips.count()).toBe(2);

    await page.getByRole("button", { name: "Remove update.zip" }).click();
    expect(await chips.allInnerTexts()).toEqual(["Photos\nfolder"]);
  });
});

describe("this PC card", () => {
  it("copies the ID without blanks, the password and both, each saying Copied for 1.5 s", async () => {
    const opened = await home({});
    const { page } = opened;
    await page.getByTestId("device-id").waitFor();
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const copied = page.getByRole("button", { name: "Copied" });
    const cases: Array<[string, string]> = [
      ["Copy ID", "482915376"],
      ["Copy password", "60734215"],
      ["Copy both", "Brivel Ruzuror\nID: 482 915 376\nDurezudion password: 6073 4215"],
    ];
    for (const [label, copiedText] of cases) {
      const button = page.getByRole("button", { name: label });
      await button.click();
      await expect.poll(clipboard).toBe(copiedText);
      await expect.poll(() => copied.count()).toBe(1);
      expect(await button.count()).toBe(0);
      await advance(page, 1400);
      expect(await copied.count()).toBe(1);
      await advance(page, 200);
      await button.waitFor();
      expect(await copied.count()).toBe(0);
    }
    expectNoProblems(opened);
  });

  it.each([
    ["123456789012", "1234 5678 9012"],
    ["1234567890", "1234 5678 90"],
  ])("shows the password %s in groups of four", async (password, shown) => {
    const { page } = await home({ this_pc: { deviceId: "482 915 376", connectionPassword: password, name: "PC", connected: true } });
    expect(await page.getByTestId("connection-password").innerText()).toBe(shown);
  });

  it("before registration shows dots, disables copying and says it is connecting", async () => {
    const { page } = await home({ this_pc: { deviceId: "", connectionPassword: "60734215", name: "PC", connected: false } });
    await page.getByText("Durezuding to the server…").waitFor();
    expect(await page.getByTestId("device-id").innerText()).toBe("··· ··· ···");
    expect(await page.getByRole("button", { name: "Copy ID" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Copy both" }).isDisabled()).toBe(true);
    expect(await page.getByRole("img", { name: "away" }).count()).toBe(1);
  });

  it("password dialog: errors keep it open, Save and Escape close it and the card reads again", async () => {
    const opened = await home({ set_connection_password: fail("use 8 to 12 digits"), new_connection_password: null });
    const { page } = opened;
    const openDialog = async () => {
      await page.getByRole("button", { name: "Change password" }).click();
      await page.getByRole("dialog", { name: "Change connection password" }).waitFor();
    };
    await openDialog();
    const field = page.getByLabel("Your own number (8 to 12 digits)");
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    const save = page.getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);
    await field.fill("1234567");
    await save.click();
    expect(await page.getByRole("alert").innerText()).toBe("use 8 to 12 digits");
    expect(await argsOf(page, "set_connection_password")).toEqual([{ password: "1234567" }]);

    await setReply(page, "set_connection_password", null);
    let reads = await countOf(page, "this_pc");
    await field.fill("1234 5678 90");
    await save.click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expect.poll(() => countOf(page, "this_pc")).toBe(reads + 1);

    await openDialog();
    reads = await countOf(page, "this_pc");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expect.poll(() => countOf(page, "this_pc")).toBe(reads + 1);

    await openDialog();
    await page.getByRole("button", { name: "Generate one" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect(await countOf(page, "new_connection_password")).toBe(1);

    await openDialog();
    await page.getByRole("button", { name: "Close dialog" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expectNoProblems(opened);
  });
});

describe("transfers list", () => {
  const JOBS = [
    job({ id: 9, title: "big.iso", status: "transferring", done: 72_000_000, total: 100_000_000, bytesPerSecond: 8_200_000, relay: true }),
    job({ id: 8, title: "slow.bin", status: "transferring", done: 5, total: 10 }),
    job({ id: 7, title: "new.txt", status: "preparing", done: 0, total: 0 }),
    job({ id: 6, title: "retry.txt", status: "waiting", message: "The other PC is offline" }),
    job({ id: 5, title: "bad.txt", status: "failed", message: "Wrong secure PIN. Ask the admin for the current one" }),
    job({ id: 4, title: "stop.txt", status: "cancelled" }),
    job({ id: 3, title: "in.pdf", incoming: true, peerName: "Admin PC", status: "done", done: 10, total: 10, message: "Received and verified" }),
    job({ id: 2, title: "in2.pdf", incoming: true, status: "transferring", done: 1, total: 4 }),
  ];

  it("shows each status, the right buttons and the progress bars", async () => {
    const opened = await home({ list_places: [ADMIN], list_transfers: JOBS }, { viewport: { width: 1040, height: 1500 } });
    const { page } = opened;
    await page.getByRole("heading", { name: "Transfers" }).waitFor();
    const row = (id: number) => page.locator(`[data-job="${id}"]`);
    const expected: Array<[number, string, string[], number | null]> = [
      [9, "68.7 MB of 95.4 MB · 7.8 MB/s · 3 s left · relay", ["Cancel transfer"], 72],
      [8, "5 B of 10 B", ["Cancel transfer"], 50],
      [7, "Checking files… 0%", ["Cancel transfer"], 0],
      [6, "The other PC is offline. Trying again automatically.", ["Try again now", "Cancel transfer"], 0],
      [5, "Wrong secure PIN. Ask the admin for the current one", ["Try again now"], null],
      [4, "Cancelled", ["Try again now"], null],
      [3, "Received and verified", ["Open received files"], 100],
      [2, "1 B of 4 B", [], 25],
    ];
    for (const [id, status, buttons, progress] of expected) {
      const r = row(id);
      expect(await r.locator("p").nth(1).innerText()).toBe(status);
      expect(await r.locator("p").nth(1).getAttribute("title")).toBe(status);
      expect(await r.getByRole("button").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual(buttons);
      const bar = r.getByRole("progressbar");
      if (progress === null) expect(await bar.count()).toBe(0);
      else expect(await bar.getAttribute("aria-valuenow")).toBe(String(progress));
    }
    expect(await row(3).locator("p").first().textContent()).toBe("in.pdf from Admin PC");
    expect(await row(9).locator("p").first().textContent()).toBe("big.iso to Admin");
    expect(await row(5).locator("p").nth(1).getAttribute("class")).toContain("text-brand");
    // The fill of a finished bar is green, of a running one brand red.
    const fill = (id: number) => row(id).locator('[role="progressbar"] > div').evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(await fill(3)).toBe("rgb(26, 157, 90)");
    expect(await fill(9)).toBe("rgb(215, 38, 46)");
    expect(await fill(2)).toBe("rgb(215, 38, 46)");
    expectNoProblems(opened);
  });

  it("keeps the peer's name beside a long title and shows the whole title on hover and focus", async () => {
    const title = `${"quarterly-figures-".repeat(10)}final.pdf`;
    const { page } = await home({
      list_places: [ADMIN],
      list_transfers: [job({ id: 5, title, incoming: true, peerName: "Head office", status: "transferring", done: 1, total: 4 })],
    });
    const line = page.locator('[data-job="5"] p').first();
    await line.waitFor();
    expect(await line.getAttribute("title")).toBe(`${title} from Head office`);
    const shown = (wanted: string) => shownWithin(line, wanted);
    expect(await shown("Head office")).toBe(true);
    expect(await shown(title)).toBe(false);

    await line.focus();
    expect(await line.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await shown(title)).toBe(true);
    expect(await shown("Head office")).toBe(true);
  });

  it("row actions send the job's ID, re-read at once and never show their failures", async () => {
    const { page } = await home({
      list_places: [ADMIN],
      list_transfers: JOBS,
      cancel_transfer: fail("sign in first"),
      retry_transfer: null,
      open_receive_folder: fail("no such folder"),
    });
    const row = (id: number) => page.locator(`[data-job="${id}"]`);
    await row(9).waitFor();
    const steps: Array<[number, string, string]> = [
      [9, "Cancel transfer", "cancel_transfer"],
      [6, "Try again now", "retry_transfer"],
      [3, "Open received files", "open_receive_folder"],
    ];
    for (const [id, label, cmd] of steps) {
      const reads = await countOf(page, "list_transfers");
      await row(id).getByRole("button", { name: label }).click();
      await expect.poll(() => countOf(page, cmd)).toBe(1);
      await expect.poll(() => countOf(page, "list_transfers")).toBe(reads + 1);
    }
    expect(await argsOf(page, "cancel_transfer")).toEqual([{ id: 9 }]);
    expect(await argsOf(page, "retry_transfer")).toEqual([{ id: 6 }]);
    expect(await page.getByRole("alert").count()).toBe(0);

    // Clear finished is no row action: its failure is shown.
    await setReply(page, "clear_finished", fail("sign in first"));
    await page.getByRole("button", { name: "Clear finished" }).click();
    expect(await page.getByRole("alert").innerText()).toBe("sign in first");

    await setReply(page, "clear_finished", null);
    await setReply(page, "list_transfers", [JOBS[0]]);
    await page.getByRole("button", { name: "Clear finished" }).click();
    await row(5).waitFor({ state: "detached" });
    expect(await countOf(page, "clear_finished")).toBe(2);
    expect(await countOf(page, "list_transfers")).toBe(6);
    expect(await page.getByRole("alert").count()).toBe(0);
    // Nothing finished is left, so the button goes.
    expect(await page.getByRole("button", { name: "Clear finished" }).count()).toBe(0);
  });
});
