// The frame inside the (stubbed) desktop shell: the lock gate, events, window
// control, polling and the Content-Security-Policy.
import { describe, expect, it } from "vitest";
import {
  advance,
  argsOf,
  calls,
  countOf,
  defer,
  emit,
  eventsReady,
  expectNoProblems,
  fail,
  job,
  open,
  queueReplies,
  setReply,
  settle,
  useBrowser,
} from "./helpers";

const browser = useBrowser();
const LOCKED = { edition: "client", locked: true, defaultLogin: true };
const UNLOCKED = { edition: "client", locked: false, defaultLogin: false };

describe("lock gate", () => {
  it("shows only the title bar until the lock state is known", async () => {
    const { page } = await open(browser(), { shell: { lock_state: defer("lock") } });
    await expect.poll(() => countOf(page, "lock_state")).toBe(1);
    const header = page.locator("header");
    expect(await header.innerText()).toContain("Ruzuror");
    expect(await header.innerText()).not.toContain("Client");
    expect(await page.getByRole("tablist").count()).toBe(0);
    expect(await page.getByRole("heading", { name: "Sign in" }).count()).toBe(0);
    await settle(page, "lock", UNLOCKED);
    await page.getByRole("tab", { name: "Home", selected: true }).waitFor();
    expect(await header.innerText()).toContain("Client");
  });

  it("shows only the sign-in card while locked, whatever the edition, and polls nothing", async () => {
    const { page } = await open(browser(), { shell: { lock_state: LOCKED } });
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    expect(await page.getByRole("tablist").count()).toBe(0);
    expect((await calls(page)).map((c) => c.cmd)).toEqual(["lock_state"]);
  });

  it("shows the error of a failed sign-in, empties the password and keeps the name", async () => {
    const { page } = await open(browser(), {
      shell: { lock_state: LOCKED, sign_in: fail("wrong username or password") },
    });
    await page.getByLabel("Username").fill("admin");
    await page.getByLabel("Password").fill("secret");
    await page.getByRole("button", { name: "Sign in" }).click();
    expect(await page.getByRole("alert").innerText()).toBe("wrong username or password");
    expect(await page.getByLabel("Password").inputValue()).toBe("");
    expect(await page.getByLabel("Username").inputValue()).toBe("admin");
    expect(await argsOf(page, "sign_in")).toEqual([{ username: "admin", password: "secret" }]);

    // Trying again clears the old error first; success reads the lock state again.
    await setReply(page, "sign_in", null);
    await setReply(page, "lock_state", UNLOCKED);
    await page.getByLabel("Password").fill("right");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("tab", { name: "Home" }).waitFor();
    expect(await countOf(page, "lock_state")).toBe(2);
  });

  it("reads the lock state again on the shell's locked event and when the window gains focus", async () => {
    const { page } = await open(browser(), { shell: {} });
    await page.getByRole("tab", { name: "Home" }).waitFor();
    await eventsReady(page);

    await setReply(page, "lock_state", LOCKED);
    await emit(page, "locked", { anything: true });
    await page.getByRole("heading", { name: "Sign in" }).waitFor();

    await setReply(page, "lock_state", UNLOCKED);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("tab", { name: "Home" }).waitFor();
    expect(await countOf(page, "lock_state")).toBe(3);
  });

  it("shows why the lock state could not be read", async () => {
    const { page } = await open(browser(), {
      shell: { lock_state: fail("secret store I/O failed: stored login is damaged") },
    });
    expect(await page.getByRole("alert").innerText()).toBe("secret store I/O failed: stored login is damaged");
    expect(await page.getByRole("tablist").count()).toBe(0);
  });
});

describe("title bar", () => {
  it("sends the window commands, and drags from the bar but not from its buttons", async () => {
    const opened = await open(browser(), { shell: {} });
    const { page } = opened;
    await page.getByRole("tab", { name: "Home" }).waitFor();
    expect(await page.locator("header").innerText()).toContain("Client");
    for (const [label, cmd] of [
      ["Minimize", "window:minimize"],
      ["Maximize", "window:toggle_maximize"],
      ["Close", "window:close"],
    ]) {
      await page.getByRole("button", { name: label, exact: true }).click();
      await expect.poll(() => countOf(page, cmd)).toBe(1);
    }
    expect(await countOf(page, "window:start_dragging")).toBe(0);
    await page.mouse.move(400, 20);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => countOf(page, "window:start_dragging")).toBe(1);
    expect(await argsOf(page, "window:start_dragging")).toEqual([{}]);
    expectNoProblems(opened);
  });
});

describe("polling", () => {
  it("re-reads at the fixed periods and stops when the screen is left", async () => {
    const opened = await open(browser(), { shell: {}, clock: true });
    const { page } = opened;
    await page.getByRole("tab", { name: "Home" }).waitFor();
    await expect.poll(() => countOf(page, "list_places")).toBe(1);
    const base = { list_transfers: await countOf(page, "list_transfers"), this_pc: await countOf(page, "this_pc") };

    await advance(page, 2999);
    expect(await countOf(page, "list_transfers")).toBe(base.list_transfers + 4); // 700 ms
    expect(await countOf(page, "this_pc")).toBe(base.this_pc); // 3 s
    await advance(page, 1001);
    expect(await countOf(page, "this_pc")).toBe(base.this_pc + 1);
    expect(await countOf(page, "list_places")).toBe(2); // 4 s

    await page.getByRole("tab", { name: "History" }).click();
    await expect.poll(() => countOf(page, "history")).toBe(1);
    const left = await countOf(page, "list_transfers");
    await advance(page, 5000);
    expect(await countOf(page, "history")).toBe(2); // 5 s
    expect(await countOf(page, "list_transfers")).toBe(left);
    expectNoProblems(opened);
  });

  it("keeps the last list when a poll fails", async () => {
    const { page } = await open(browser(), {
      shell: { list_transfers: [job({ id: 3, title: "a.txt", status: "queued" })] },
      clock: true,
    });
    await page.getByText("Waiting its turn").waitFor();
    await queueReplies(page, "list_transfers", fail("sign in first"));
    await page.clock.runFor(700);
    await expect.poll(() => countOf(page, "list_transfers")).toBe(2);
    await page.getByText("Waiting its turn").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);

    await setReply(page, "list_transfers", [job({ id: 3, title: "a.txt", status: "connecting" })]);
    await page.clock.runFor(700);
    await page.getByText("Durezuding…").waitFor();
  });
});
