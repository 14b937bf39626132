import { describe, expect, it } from "vitest";
import { toastJobId } from "../../src/lib/toastJob";

describe("toast job number", () => {
  it.each([
    ["7", 7],
    [" 12 ", 12],
    ["0", 0],
    [null, null],
    ["", null],
    ["abc", null],
    ["-3", null],
    ["1.5", null],
    ["99999999999999999999", null],
  ])("%j gives %j", (param, id) => {
    expect(toastJobId(param)).toBe(id);
  });
});
