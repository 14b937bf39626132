// The notification page (route=toast) inside the (stubbed) shell.
import { describe, expect, it } from "vitest";
import { advance, argsOf, calls, countOf, expectNoProblems, fail, job, open, useBrowser } from "./helpers";

const browser = useBrowser();
const VIEW = { width: 380, height: 132 };
const RECEIVED = job({ id: 7, incoming: true, peerName: "Admin PC", title: "report.pdf", status: "done", message: "Received and verified" });

async function toast(jobId: string, reply: unknown, extra: Record<string, unknown> = {}) {
  const opened = await open(browser(), {
    query: `route=toast&job=${jobId}`,
    viewport: VIEW,
    clock: true,
    shell: { notification: reply, ...extra },
  });
  return opened;
}

describe("toast page", () => {
  it("shows a done job and opens the folder, then closes", async () => {
    const opened = await toast("7", RECEIVED);
    const { page } = opened;
    await page.getByText("Received from Admin PC").waitFor();
    await page.getByText("report.pdf").waitFor();
    expect(await argsOf(page, "notification")).toEqual([{ id: 7 }]);
    await page.getByRole("button", { name: "Open folder" }).click();
    await expect.poll(async () => (await calls(page)).map((c) => c.cmd)).toEqual([
      "notification",
      "open_receive_folder",
      "window:close",
    ]);
    expectNoProblems(opened);
  });

  it("shows a failed receive with its message", async () => {
    const { page } = await toast("8", { ...RECEIVED, id: 8, status: "failed", message: "1 file(s) not saved: a.txt: disk full" });
    await page.getByText("Problem receiving from Admin PC").waitFor();
    await page.getByText("1 file(s) not saved: a.txt: disk full").waitFor();
  });

  it.each([
    ["an unknown job", "41", null],
    ["an outgoing job", "42", { ...RECEIVED, incoming: false }],
    ["a failed call", "43", fail("boom")],
  ])("stays empty for %s and closes after 12 seconds", async (_name, id, reply) => {
    const { page } = await toast(id, reply);
    await expect.poll(() => countOf(page, "notification")).toBe(1);
    expect((await page.locator("#root").innerText()).trim()).toBe("");
    await advance(page, 11_900, 1000);
    expect(await countOf(page, "window:close")).toBe(0);
    await advance(page, 200);
    await expect.poll(() => countOf(page, "window:close")).toBe(1);
  });

  it("Dismiss closes; a failed open leaves the window open", async () => {
    const { page } = await toast("7", RECEIVED, { open_receive_folder: fail("no folder") });
    await page.getByRole("button", { name: "Open folder" }).click();
    await expect.poll(() => countOf(page, "open_receive_folder")).toBe(1);
    expect(await countOf(page, "window:close")).toBe(0);
    await page.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => countOf(page, "window:close")).toBe(1);
  });

  it("does not ask for a job when the query holds no number", async () => {
    const { page } = await toast("abc", RECEIVED);
    await page.waitForTimeout(100);
    expect(await countOf(page, "notification")).toBe(0);
  });
});
