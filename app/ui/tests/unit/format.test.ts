import { describe, expect, it } from "vitest";
import { filterNumberInput, formatDuration, formatSize, groupDigits, percentOf, withoutSpaces } from "../../src/lib/format";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1023, "1.0 KB"],
    [1536, "1.5 KB"],
    [102_400, "100 KB"],
    [150_000, "146 KB"],
    [1_048_575, "1.0 MB"],
    [8_200_000, "7.8 MB"],
    [104_857_600, "100 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3.0 TB"],
    [2000 * 1024 ** 4, "2000 TB"],
  ])("%d bytes read %s", (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "1 s"],
    [0.2, "1 s"],
    [3.41, "3 s"],
    [59.4, "59 s"],
    [59.6, "1 min 0 s"],
    [75, "1 min 15 s"],
    [119.7, "2 min 0 s"],
    [3599.6, "1 h 0 min"],
    [3725, "1 h 2 min"],
    [90_061, "25 h 1 min"],
  ])("%d s read %s", (seconds, shown) => {
    expect(formatDuration(seconds)).toBe(shown);
  });
});

describe("groupDigits", () => {
  it.each([
    ["60734215", "6073 4215"],
    ["1234567890", "1234 5678 90"],
    ["123456789012", "1234 5678 9012"],
    ["1234", "1234"],
    ["", ""],
  ])("%s reads %s", (digits, shown) => {
    expect(groupDigits(digits)).toBe(shown);
  });
});

describe("number fields", () => {
  it.each([
    ["12a3 4b5-6x", "123 45-6"],
    ["482\t915-376", "482\t915-376"],
    ["abc", ""],
    ["１２３", ""], // full-width digits are not ASCII digits
  ])("%j keeps %j", (typed, kept) => {
    expect(filterNumberInput(typed)).toBe(kept);
  });

  it("copied IDs lose their blanks", () => {
    expect(withoutSpaces("482 915 376")).toBe("482915376");
  });
});

describe("percentOf", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 66],
    [999, 1000, 99],
    [1000, 1000, 100],
  ])("%d of %d is %d%%", (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });
});
