// The page opened in an ordinary browser (no shell): canned answers, both editions.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { CSP } from "./server";
import { expectNoProblems, open, useBrowser } from "./helpers";

const browser = useBrowser();

describe("preview, admin edition (the default)", () => {
  it("starts locked and unlocks with any name and password", async () => {
    const opened = await open(browser());
    const { page } = opened;
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    expect(await page.locator("header").innerText()).toContain("Admin");
    const submit = page.getByRole("button", { name: "Sign in" });
    expect(await submit.isDisabled()).toBe(true);
    // The user name field has the focus first.
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).id)).toBe(
      await page.getByLabel("Username").getAttribute("id"),
    );
    await page.getByLabel("Username").fill("someone");
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("Password").fill("anything");
    await submit.click();
    await page.getByRole("tab", { name: "Send files" }).waitFor();
    expectNoProblems(opened);
  });

  it("shows the admin screens after signing in", async () => {
    const opened = await open(browser());
    const { page } = opened;
    await page.getByLabel("Username").fill("admin");
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in" }).click();

    await page.getByRole("heading", { name: "Send to" }).waitFor();
    for (const name of ["Place 1", "Place 2", "Place 3"]) {
      await page.getByRole("checkbox", { name }).waitFor();
    }
    await page.getByText("update.zip to Place 1").waitFor();
    await page.getByText("482 915 376").waitFor();
    await page.getByText("OFFICE-PC is online").waitFor();

    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "App login" }).waitFor();
    expect(await page.getByLabel("Username").inputValue()).toBe("admin");
    await page.getByText("This PC still uses the initial login").waitFor();

    await page.getByRole("button", { name: "Lock" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    expectNoProblems(opened);
  });
});

describe("preview, client edition", () => {
  it("shows Home unlocked, with this PC, the admin and the sample transfers", async () => {
    const opened = await open(browser(), { query: "edition=client" });
    const { page } = opened;
    await page.getByRole("tab", { name: "Home", selected: true }).waitFor();
    expect(await page.locator("header").innerText()).toContain("Client");
    await page.getByText("OFFICE-PC is ready to receive files").waitFor();
    expect(await page.getByTestId("connection-password").innerText()).toBe("6073 4215");
    await page.getByText("Sending is unlocked").waitFor();
    await page.getByText("68.7 MB of 95.4 MB · 7.8 MB/s · 3 s left · relay").waitFor();
    await page.getByText("Received and verified").waitFor();
    expect(await page.getByRole("progressbar", { name: "update.zip progress" }).getAttribute("aria-valuenow")).toBe("72");

    await page.getByRole("button", { name: "Choose files" }).click();
    await page.getByRole("button", { name: "Remove update.zip" }).waitFor();
    await page.getByText("100 MB").waitFor();
    expectNoProblems(opened);
  });

  it("shows History and Settings", async () => {
    const opened = await open(browser(), { query: "edition=client" });
    const { page } = opened;
    await page.getByRole("tab", { name: "History" }).click();
    await page.getByText("Nothing has been sent or received yet.").waitFor();

    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByText("C:\\Users\\you\\Downloads\\Brivel Ruzuror").waitFor();
    const toggle = page.getByRole("switch", { name: "Start at sign-in" });
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("heading", { name: "App login" }).count()).toBe(0);
    await toggle.click();
    await page.getByRole("switch", { name: "Start at sign-in", checked: false }).waitFor();
    expectNoProblems(opened);
  });
});

describe("preview, toast route", () => {
  it("shows the sample received job", async () => {
    const opened = await open(browser(), { query: "route=toast&job=1", viewport: { width: 380, height: 132 } });
    const { page } = opened;
    await page.getByText("Received from Place 2").waitFor();
    await page.getByText("report.pdf").waitFor();
    await page.getByRole("button", { name: "Open folder" }).waitFor();
    // No shell: the buttons do nothing visible.
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByText("Received from Place 2").waitFor();
    expectNoProblems(opened);
  });
});

describe("the built page under the shell's Content-Security-Policy", () => {
  it("has no inline script or style and renders styled without a violation", async () => {
    const html = readFileSync(resolve(import.meta.dirname, "../../dist/index.html"), "utf8");
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|\sstyle=/);
    expect(html).toMatch(/assets\/index-[\w-]{8}\.js/);

    const opened = await open(browser(), { query: "edition=client" });
    const { page } = opened;
    const violations: string[] = [];
    await page.exposeFunction("reportViolation", (v: string) => violations.push(v));
    await page.evaluate(() =>
      document.addEventListener("securitypolicyviolation", (e) =>
        (window as unknown as { reportViolation: (v: string) => void }).reportViolation(e.violatedDirective),
      ),
    );
    const response = await page.request.get(page.url());
    expect(response.headers()["content-security-policy"]).toBe(CSP);
    await page.getByRole("progressbar", { name: "update.zip progress" }).waitFor();
    // Tokens and utilities come from the stylesheet; the progress width is set through the CSSOM.
    const styles = await page.evaluate(() => ({
      brand: getComputedStyle(document.documentElement).getPropertyValue("--brand").trim(),
      tab: getComputedStyle(document.querySelector('[role="tab"][aria-selected="true"]')!).color,
      bar: (document.querySelector('[role="progressbar"] > div') as HTMLElement).style.width,
      bodyOverflow: getComputedStyle(document.body).overflow,
      strokes: [...new Set([...document.querySelectorAll("svg")].map((svg) => svg.getAttribute("stroke-width")))],
    }));
    expect(styles).toEqual({ brand: "#d7262e", tab: "rgb(215, 38, 46)", bar: "72%", bodyOverflow: "hidden", strokes: ["1.8"] });
    expect(violations).toEqual([]);
    expectNoProblems(opened);
  });
});
