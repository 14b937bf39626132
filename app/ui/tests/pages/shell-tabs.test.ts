// History and Settings inside the (stubbed) shell.
import { describe, expect, it } from "vitest";
import { argsOf, countOf, expectNoProblems, fail, open, setReply, shot, SAMPLE_SETTINGS, useBrowser } from "./helpers";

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
    const lines = async (i: number) => (await items.nth(i).locator("p").allInnerTexts()).map((t) => t.trim());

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
    await shot(page, "client-history");
    expectNoProblems(opened);
  });

  it("says when nothing happened yet, and shows a failure of Received files", async () => {
    const { page } = await open(browser(), { shell: { open_receive_folder: fail("cannot open the folder") } });
    await page.getByRole("tab", { name: "History" }).click();
    await page.getByText("Nothing has been sent or received yet.").waitFor();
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
    await page.getByRole("switch", { name: "Start with Windows" }).click();
    await page.getByRole("switch", { name: "Start with Windows", checked: false }).waitFor();

    // Cancelling the folder dialog changes nothing.
    await page.getByRole("button", { name: "Change folder" }).click();
    await expect.poll(() => countOf(page, "browse_receive_folder")).toBe(1);
    expect(await countOf(page, "set_settings")).toBe(1);

    await setReply(page, "browse_receive_folder", "/data/incoming");
    await setReply(page, "set_settings", { receiveDir: "/data/incoming", startWithWindows: false, effectiveReceiveDir: "/data/incoming" });
    await page.getByRole("button", { name: "Change folder" }).click();
    await page.getByText("/data/incoming").waitFor();
    await shot(page, "client-settings-folder");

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
    await page.getByRole("switch", { name: "Start with Windows", checked: true }).click();
    expect(await page.getByRole("alert").innerText()).toBe("could not set start with Windows");
    expect(await page.getByRole("switch", { name: "Start with Windows" }).getAttribute("aria-checked")).toBe("true");
  });

  it("shows only the heading until the settings are read", async () => {
    const { page } = await open(browser(), { shell: { get_settings: fail("sign in first") } });
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await expect.poll(() => countOf(page, "get_settings")).toBe(1);
    expect(await page.getByRole("button", { name: "Change folder" }).count()).toBe(0);
  });
});
