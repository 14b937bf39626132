// History and Settings inside the (stubbed) shell.
import { describe, expect, it } from "vitest";
import {
  advance,
  argsOf,
  countOf,
  defer,
  expectNoProblems,
  fail,
  focused,
  open,
  setReply,
  shownWithin,
  settle,
  SAMPLE_SETTINGS,
  useBrowser,
} from "./helpers";

const browser = useBrowser();

const record = (fields: Record<string, unknown>) => ({
  peerDeviceId: 118402557,
  peerName: "Admin",
  sent: true,
  startedUnixSecs: 1_777_000_000,
  durationSecs: 75,
  files: ["report.pdf"],
  fileCount: 1,
  bytes: 150_000,
  route: "direct",
  ok: true,
  message: "Delivered and verified",
  folder: "",
  signatureHex: "ab".repeat(64),
  ...fields,
});

describe("tab bar", () => {
  it.each([
    ["client", ["Home", "History", "Settings"]],
    ["admin", ["Send files", "History", "Settings"]],
  ])("%s: the arrow keys move between the tabs, and each screen has one top-level heading", async (edition, labels) => {
    const { page } = await open(browser(), {
      shell: { lock_state: { edition, locked: false, defaultLogin: false }, login_name: "boss" },
      clock: true,
    });
    const tab = (name: string) => page.getByRole("tab", { name, exact: true });
    const topHeadings = () => page.getByRole("heading", { level: 1 }).allTextContents();
    await tab(labels[0]).waitFor();
    expect(await topHeadings()).toEqual([labels[0]]);

    await tab(labels[0]).focus();
    for (const [key, index] of [["ArrowRight", 1], ["ArrowRight", 2], ["ArrowRight", 0], ["ArrowLeft", 2]] as const) {
      await page.keyboard.press(key);
      await expect.poll(() => tab(labels[index]).getAttribute("aria-selected")).toBe("true");
      expect(await focused(tab(labels[index]))).toBe(true);
      await expect.poll(topHeadings).toEqual([labels[index]]);
    }
  });
});

describe("History", () => {
  it("shows each record's names, direction, details and outcome", async () => {
    const records = [
      record({ files: ["a.txt", "b.txt", "c.txt"], fileCount: 3, route: "relay", durationSecs: 3725, bytes: 104_857_600 }),
      record({ files: ["Photos"], fileCount: 1, bytes: 999 }),
      record({ sent: false, peerName: "Branch", files: [], fileCount: 0, ok: false, message: "2 file(s) not saved: disk full", durationSecs: 0 }),
    ];
    const opened = await open(browser(), { shell: { history: records } });
    const { page } = opened;
    await page.getByRole("tab", { name: "History" }).click();
    const items = page.getByRole("list", { name: "Transfer history" }).getByRole("listitem");
    await items.nth(2).waitFor();
    // The text as written: the first line lays out its name, direction and peer as separate boxes.
    const lines = async (i: number) => (await items.nth(i).locator("p").allTextContents()).map((t) => t.trim());

    const first = await lines(0);
    expect(first[0]).toBe("a.txt and 2 more to Admin");
    expect(first[1]).toMatch(/ · 100 MB · 1 h 2 min · relay$/);
    expect(first[2]).toBe("Delivered and verified");
    expect(await items.nth(0).locator("p").first().getAttribute("title")).toBe("a.txt\nb.txt\nc.txt");
    const started = new Date(1_777_000_000 * 1000).toLocaleString("en-US");
    expect(first[1].startsWith(started)).toBe(true);

    expect((await lines(1))[0]).toBe("Photos to Admin");
    expect((await lines(1))[1]).toMatch(/ · 999 B · 1 min 15 s · direct$/);
    const third = await lines(2);
    expect(third[0]).toBe("files from Branch");
    expect(third[1]).toMatch(/ · 1 s · direct$/);
    expect(third[2]).toBe("2 file(s) not saved: disk full");
    expect(await items.nth(2).locator("p").nth(2).getAttribute("class")).toContain("text-brand");
    expect(await items.nth(1).locator("p").nth(2).getAttribute("class")).toContain("text-text-muted");
    expectNoProblems(opened);
  });

  it("keeps the peer's name beside a long file name and shows every name on hover", async () => {
    const name = `${"quarterly-figures-".repeat(10)}final.pdf`;
    const { page } = await open(browser(), {
      shell: { history: [record({ sent: false, peerName: "Head office", files: [name, "b.txt"], fileCount: 2 })] },
    });
    await page.getByRole("tab", { name: "History" }).click();
    const line = page.getByRole("list", { name: "Transfer history" }).getByRole("listitem").first().locator("p").first();
    await line.waitFor();
    expect(await line.getAttribute("title")).toBe(`${name}\nb.txt`);
    const shown = (wanted: string) => shownWithin(line, wanted);
    expect(await shown("Head office")).toBe(true);
    expect(await shown(" from ")).toBe(true);
    expect(await shown(`${name} and 1 more`)).toBe(false);

    await line.focus();
    expect(await shown(`${name} and 1 more`)).toBe(true);
    expect(await shown("Head office")).toBe(true);
  });

  it("says when nothing happened yet, once history has answered, and shows a failure of Received files", async () => {
    const { page } = await open(browser(), {
      shell: { history: defer("history"), open_receive_folder: fail("cannot open the folder") },
    });
    await page.getByRole("tab", { name: "History" }).click();
    await page.getByRole("heading", { name: "History" }).waitFor();
    await expect.poll(() => countOf(page, "history")).toBe(1);
    const empty = page.getByText("Nothing has been sent or received yet.");
    expect(await empty.count()).toBe(0);
    await settle(page, "history", []);
    await empty.waitFor();
    await page.getByRole("button", { name: "Received files" }).click();
    expect(await page.getByRole("alert").innerText()).toBe("cannot open the folder");
  });
});

describe("Settings", () => {
  it("saves the switch and a chosen folder with both fields, and shows the reply", async () => {
    const opened = await open(browser(), { shell: { browse_receive_folder: null } });
    const { page } = opened;
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByText(SAMPLE_SETTINGS.effectiveReceiveDir).waitFor();
    expect(await page.getByRole("button", { name: "Use the default" }).count()).toBe(0);

    await setReply(page, "set_settings", { ...SAMPLE_SETTINGS, startWithWindows: false });
    await page.getByRole("switch", { name: "Start at sign-in" }).click();
    await page.getByRole("switch", { name: "Start at sign-in", checked: false }).waitFor();

    // Cancelling the folder dialog changes nothing.
    await page.getByRole("button", { name: "Change folder" }).click();
    await expect.poll(() => countOf(page, "browse_receive_folder")).toBe(1);
    expect(await countOf(page, "set_settings")).toBe(1);

    await setReply(page, "browse_receive_folder", "/data/incoming");
    await setReply(page, "set_settings", { receiveDir: "/data/incoming", startWithWindows: false, effectiveReceiveDir: "/data/incoming" });
    await page.getByRole("button", { name: "Change folder" }).click();
    await page.getByText("/data/incoming").waitFor();

    await setReply(page, "set_settings", { ...SAMPLE_SETTINGS, startWithWindows: false });
    await page.getByRole("button", { name: "Use the default" }).click();
    await page.getByRole("button", { name: "Use the default" }).waitFor({ state: "detached" });

    expect(await argsOf(page, "set_settings")).toEqual([
      { settings: { receiveDir: "", startWithWindows: false } },
      { settings: { receiveDir: "/data/incoming", startWithWindows: false } },
      { settings: { receiveDir: "", startWithWindows: false } },
    ]);
    expect(await countOf(page, "get_settings")).toBe(1);
    expectNoProblems(opened);
  });

  it("shows a failed save below the cards and keeps the shown values", async () => {
    const { page } = await open(browser(), { shell: { set_settings: fail("could not set start with Windows") } });
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Start at sign-in", checked: true }).click();
    expect(await page.getByRole("alert").innerText()).toBe("could not set start with Windows");
    expect(await page.getByRole("switch", { name: "Start at sign-in" }).getAttribute("aria-checked")).toBe("true");
  });

  it("shows only the heading until the settings are read", async () => {
    const { page } = await open(browser(), { shell: { get_settings: defer("settings") } });
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await expect.poll(() => countOf(page, "get_settings")).toBe(1);
    expect(await page.getByRole("button", { name: "Change folder" }).count()).toBe(0);
    expect(await page.getByRole("switch").count()).toBe(0);
    expect(await page.getByRole("alert").count()).toBe(0);
    await settle(page, "settings", SAMPLE_SETTINGS);
    await page.getByRole("button", { name: "Change folder" }).waitFor();
  });

  it("shows why the settings could not be read and reads them again until they come", async () => {
    const { page } = await open(browser(), { shell: { get_settings: fail("sign in first") }, clock: true });
    await page.getByRole("tab", { name: "Settings" }).click();
    await expect.poll(() => page.getByRole("alert").allInnerTexts()).toEqual(["sign in first"]);
    expect(await page.getByRole("button", { name: "Change folder" }).count()).toBe(0);

    await advance(page, 3100);
    expect(await countOf(page, "get_settings")).toBe(2);
    expect(await page.getByRole("alert").allInnerTexts()).toEqual(["sign in first"]);

    await setReply(page, "get_settings", SAMPLE_SETTINGS);
    await advance(page, 3100);
    await page.getByRole("button", { name: "Change folder" }).waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    // Read once it worked: no more reads.
    await advance(page, 10_000, 500);
    expect(await countOf(page, "get_settings")).toBe(3);
  });
});
