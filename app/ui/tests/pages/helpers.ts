import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";
import { readWaitScale } from "../wait-scale";

export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

// Playwright starts the browser with a fresh, empty profile folder of its own.
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** One browser per test file. */
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  });
  afterEach(async () => {
    // Pages that stay open keep polling; close each test's pages.
    await Promise.all(browser?.contexts().map((context) => context.close()) ?? []);
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("browser not started");
    return browser;
  };
}

export type Reply = unknown;
/** A reply that makes the command fail with this text. */
export const fail = (text: string) => ({ __error: text });
/** A reply that never comes. */
export const HANG = { __hang: true };
/** A reply held back until `settle(page, key, …)`. */
export const defer = (key: string) => ({ __defer: key });

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export const SAMPLE_PC = { deviceId: "482 915 376", connectionPassword: "60734215", name: "OFFICE-PC", connected: true };
export const SAMPLE_SETTINGS = { receiveDir: "", startWithWindows: true, effectiveReceiveDir: "/home/you/Downloads/Brivel Ruzuror" };

/** What the stubbed program answers unless a test says otherwise. */
export const DEFAULT_REPLIES: Record<string, Reply> = {
  lock_state: { edition: "client", locked: false, defaultLogin: false },
  this_pc: SAMPLE_PC,
  list_places: [],
  list_transfers: [],
  history: [],
  get_settings: SAMPLE_SETTINGS,
  open_receive_folder: null,
  "window:minimize": null,
  "window:toggle_maximize": null,
  "window:close": null,
  "window:start_dragging": null,
};

const CLOCK_START = new Date("2026-05-04T10:00:00Z");

export interface Opened {
  page: Page;
  context: BrowserContext;
  /** Console errors, page errors and refused resources (CSP) seen so far. */
  problems: string[];
}

interface OpenOptions {
  /** Query string without "?". */
  query?: string;
  /** Replies of the stubbed program; without it the page runs in preview mode. */
  shell?: Record<string, Reply>;
  /** Install a paused clock before the page starts. */
  clock?: boolean;
  viewport?: { width: number; height: number };
  /** Device pixels per CSS pixel. */
  deviceScaleFactor?: number;
}

function stubShell(replies: Record<string, Reply>) {
  type Settle = { resolve: (value: unknown) => void; reject: (error: Error) => void };
  type Stub = {
    calls: Call[];
    replies: Record<string, unknown>;
    queue: Record<string, unknown[]>;
    deferred: Record<string, Settle>;
  };
  const stub: Stub = { calls: [], replies, queue: {}, deferred: {} };
  const clone = (value: unknown) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  (window as unknown as { __stub: Stub }).__stub = stub;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      core: {
        postMessage(message: { cmd: string; args: Record<string, unknown> }) {
          stub.calls.push({ cmd: message.cmd, args: clone(message.args ?? {}), at: Date.now() });
          const queued = stub.queue[message.cmd];
          const reply = queued && queued.length > 0 ? queued.shift() : stub.replies[message.cmd];
          if (reply === undefined) return Promise.reject(new Error(`unknown command ${message.cmd}`));
          const special = reply as { __error?: string; __hang?: boolean; __defer?: string } | null;
          if (special && typeof special === "object" && typeof special.__error === "string") {
            return Promise.reject(new Error(special.__error));
          }
          if (special && typeof special === "object" && special.__hang) return new Promise(() => {});
          if (special && typeof special === "object" && typeof special.__defer === "string") {
            const key = special.__defer;
            return new Promise((resolve, reject) => {
              stub.deferred[key] = { resolve: (value) => resolve(clone(value)), reject };
            });
          }
          return Promise.resolve(clone(reply));
        },
      },
    },
  };
}

export async function open(browser: Browser, options: OpenOptions = {}): Promise<Opened> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1040, height: 720 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
  });
  // Playwright's waits (waitFor, click, waitForFunction, goto) grow with the wait scale, as the runner's do.
  context.setDefaultTimeout(30_000 * readWaitScale(process.env.BRIVEL_TEST_WAIT_SCALE));
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: inject("baseUrl") });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  if (options.shell) {
    await page.addInitScript(stubShell, { ...DEFAULT_REPLIES, ...options.shell });
  }
  if (options.clock) {
    // Time stands still until the test moves it on (advance).
    // The page has not started yet, so jumping ahead fires nothing.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START.getTime() + 10 * 60_000);
  }
  await page.goto(`${inject("baseUrl")}/index.html${options.query ? `?${options.query}` : ""}`);
  return { page, context, problems };
}

/**
 * Moves the page's paused clock on in small steps, letting answered calls
 * settle between them as they would in real time.
 */
export async function advance(page: Page, ms: number, step = 100): Promise<void> {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    await page.evaluate(() => new Promise<void>((resolve) => queueMicrotask(resolve)));
  }
}

export async function calls(page: Page, cmd?: string): Promise<Call[]> {
  const all = await page.evaluate(() => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

export async function argsOf(page: Page, cmd: string): Promise<Array<Record<string, unknown>>> {
  return (await calls(page, cmd)).map((c) => c.args);
}

export async function countOf(page: Page, cmd: string): Promise<number> {
  return (await calls(page, cmd)).length;
}

export async function setReply(page: Page, cmd: string, reply: Reply): Promise<void> {
  await page.evaluate(
    ([name, value]) => {
      (window as unknown as { __stub: { replies: Record<string, unknown> } }).__stub.replies[name as string] = value;
    },
    [cmd, reply] as const,
  );
}

/** Replies used once each, before the standing reply. */
export async function queueReplies(page: Page, cmd: string, ...replies: Reply[]): Promise<void> {
  await page.evaluate(
    ([name, values]) => {
      const stub = (window as unknown as { __stub: { queue: Record<string, unknown[]> } }).__stub;
      (stub.queue[name as string] ??= []).push(...(values as unknown[]));
    },
    [cmd, replies] as const,
  );
}

/** Answers a deferred call: with a value, or with `fail(text)` to make it fail. */
export async function settle(page: Page, key: string, reply: Reply): Promise<void> {
  await page.waitForFunction((k) => k in (window as unknown as { __stub: { deferred: object } }).__stub.deferred, key);
  await page.evaluate(
    ([k, value]) => {
      const stub = (window as unknown as {
        __stub: { deferred: Record<string, { resolve: (v: unknown) => void; reject: (e: Error) => void }> };
      }).__stub;
      const settleOne = stub.deferred[k as string];
      delete stub.deferred[k as string];
      const failure = value as { __error?: string } | null;
      if (failure && typeof failure === "object" && typeof failure.__error === "string") {
        settleOne.reject(new Error(failure.__error));
      } else {
        settleOne.resolve(value);
      }
    },
    [key, reply] as const,
  );
}

export async function emit(page: Page, name: string, payload?: unknown): Promise<void> {
  await page.evaluate(
    ([event, data]) => {
      (window as unknown as { __brivelShell: { emit: (n: string, p: unknown) => void } }).__brivelShell.emit(
        event as string,
        data,
      );
    },
    [name, payload] as const,
  );
}

/**
 * Drags files over the window at `at()` until `shown` is on the page, and
 * gives the position it took. The page starts listening for drags a moment
 * after the event module is ready, so one event may go unheard; the shell too
 * repeats drag-over while the pointer is over the window.
 */
export async function dragOverUntil(
  page: Page,
  at: () => Promise<{ x: number; y: number }>,
  shown: Locator,
): Promise<{ x: number; y: number }> {
  let position = { x: 0, y: 0 };
  await expect
    .poll(async () => {
      position = await at();
      await emit(page, "drag-over", position);
      return shown.count();
    })
    .toBeGreaterThan(0);
  return position;
}

/** Waits until the shell's event module is listening (it loads on first use). */
export async function eventsReady(page: Page): Promise<void> {
  await page.waitForFunction(() => typeof (window as unknown as { __brivelShell?: { emit?: unknown } }).__brivelShell?.emit === "function");
}

/**
 * Whether an element lies wholly inside the visible part of the scrolling
 * main area (the page itself never scrolls).
 */
export async function inView(locator: Locator): Promise<boolean> {
  return locator.evaluate((element) => {
    const screen = document.getElementById("screen");
    if (!screen) return false;
    const area = screen.getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return box.height > 0 && box.top >= area.top - 0.5 && box.bottom <= area.bottom + 0.5;
  });
}

/** Whether every rendered piece of the text node that reads `text` lies inside the element's box. */
export async function shownWithin(element: Locator, text: string): Promise<boolean> {
  return element.evaluate((el, wanted) => {
    const box = el.getBoundingClientRect();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent !== wanted) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()];
      return rects.length > 0 && rects.every((r) => r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5);
    }
    return false;
  }, text);
}

/** Whether the element now holds the keyboard focus. */
export async function focused(locator: Locator): Promise<boolean> {
  return locator.evaluate((element) => element === document.activeElement);
}

export async function text(page: Page, selector: string): Promise<string> {
  return (await page.locator(selector).innerText()).trim();
}

export function expectNoProblems(opened: Opened): void {
  expect(opened.problems).toEqual([]);
}

export const job = (fields: Record<string, unknown>) => ({
  id: 1,
  incoming: false,
  peerId: 118402557,
  peerName: "Admin",
  paths: ["/home/you/update.zip"],
  title: "update.zip",
  status: "queued",
  done: 0,
  total: 0,
  bytesPerSecond: 0,
  message: "",
  relay: false,
  attempts: 0,
  retryAt: 0,
  ...fields,
});

export const place = (fields: Record<string, unknown>) => ({
  deviceId: "118 402 557",
  name: "Admin",
  online: true,
  needsPassword: false,
  canSend: false,
  ...fields,
});
