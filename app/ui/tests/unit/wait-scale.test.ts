import { describe, expect, it } from "vitest";
import { readWaitScale } from "../wait-scale";

describe("readWaitScale", () => {
  it.each([
    [undefined, 1],
    ["", 1],
    ["1", 1],
    ["7", 7],
    ["100", 100],
  ])("takes %j as %d", (text, scale) => {
    expect(readWaitScale(text)).toBe(scale);
  });

  it.each(["abc", "-3", "+3", "0", "101", "1.5", " 2", "2x", "07"])(
    "refuses %j with the message the other readers give",
    (text) => {
      expect(() => readWaitScale(text)).toThrow(
        `BRIVEL_TEST_WAIT_SCALE must be a whole number from 1 to 100, not "${text}"`,
      );
    },
  );
});
