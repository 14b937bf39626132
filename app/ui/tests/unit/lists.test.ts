import { describe, expect, it } from "vitest";
import { mergeChosen, removeChosen } from "../../src/lib/chosen";
import { jobActions, jobProgress, jobStatusLine, recordFilesLabel } from "../../src/lib/transfers";
import type { Chosen, Job, JobStatus, TransferRecord } from "../../src/lib/types";

const item = (path: string, size = 1): Chosen => ({ path, name: path.split("/").pop() ?? path, isFolder: false, size });

describe("chosen list", () => {
  it("adds in order and merges by path", () => {
    const list = mergeChosen([item("/a"), item("/b")], [item("/c"), item("/a", 99), item("/c"), item("/d")]);
    expect(list.map((i) => i.path)).toEqual(["/a", "/b", "/c", "/d"]);
    // The entry already in the list is kept as it was.
    expect(list[0].size).toBe(1);
  });

  it("dropping the same file twice leaves one entry", () => {
    const once = mergeChosen([], [item("/x")]);
    expect(mergeChosen(once, [item("/x")])).toEqual(once);
  });

  it("removes one path and keeps the others in order", () => {
    expect(removeChosen([item("/a"), item("/b"), item("/c")], "/b").map((i) => i.path)).toEqual(["/a", "/c"]);
    expect(removeChosen([item("/a")], "/zzz").map((i) => i.path)).toEqual(["/a"]);
  });
});

const job = (fields: Partial<Job>): Job => ({
  id: 1,
  incoming: false,
  peerId: 1,
  peerName: "Admin",
  paths: [],
  title: "t",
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

describe("job status line", () => {
  it.each<[Partial<Job>, string]>([
    [{ status: "queued" }, "Waiting its turn"],
    [{ status: "preparing", done: 0, total: 0 }, "Checking files… 0%"],
    [{ status: "preparing", done: 1, total: 3 }, "Checking files… 33%"],
    [{ status: "connecting" }, "Durezuding…"],
    [
      { status: "transferring", done: 72_000_000, total: 100_000_000, bytesPerSecond: 8_200_000, relay: true },
      "68.7 MB of 95.4 MB · 7.8 MB/s · 3 s left · relay",
    ],
    [{ status: "transferring", done: 72_000_000, total: 100_000_000, bytesPerSecond: 8_200_000 }, "68.7 MB of 95.4 MB · 7.8 MB/s · 3 s left"],
    [{ status: "transferring", done: 500, total: 2000 }, "500 B of 2.0 KB"],
    [{ status: "transferring", done: 500, total: 2000, relay: true }, "500 B of 2.0 KB · relay"],
    [{ status: "waiting", message: "The other PC is offline" }, "The other PC is offline. Trying again automatically."],
    [{ status: "cancelled", message: "cancelled by you" }, "Cancelled"],
    [{ status: "done", message: "Delivered and verified" }, "Delivered and verified"],
    [{ status: "failed", message: "Wrong secure PIN. Ask the admin for the current one" }, "Wrong secure PIN. Ask the admin for the current one"],
  ])("%j reads %j", (fields, line) => {
    expect(jobStatusLine(job(fields))).toBe(line);
  });
});

describe("job rows", () => {
  const statuses: JobStatus[] = ["queued", "preparing", "connecting", "transferring", "waiting", "done", "failed", "cancelled"];

  it.each(statuses)("outgoing %s offers the right buttons", (status) => {
    const actions = jobActions(job({ status }));
    expect(actions.openFolder).toBe(false);
    expect(actions.retry).toBe(["failed", "cancelled", "waiting"].includes(status));
    expect(actions.cancel).toBe(!["done", "failed", "cancelled"].includes(status));
  });

  it.each(statuses)("incoming %s offers neither retry nor cancel", (status) => {
    const actions = jobActions(job({ status, incoming: true }));
    expect(actions).toEqual({ openFolder: status === "done", retry: false, cancel: false });
  });

  it.each<[Partial<Job>, number | null]>([
    [{ status: "transferring", done: 1, total: 4 }, 25],
    [{ status: "transferring", done: 5, total: 0 }, 0],
    [{ status: "done", done: 0, total: 0 }, 100],
    [{ status: "failed", done: 1, total: 2 }, null],
    [{ status: "cancelled", done: 1, total: 2 }, null],
  ])("%j has progress %j", (fields, progress) => {
    expect(jobProgress(job(fields))).toBe(progress);
  });
});

describe("history names", () => {
  const record = (files: string[], fileCount: number) => ({ files, fileCount }) as TransferRecord;
  it.each([
    [["Photos"], 1, "Photos"],
    [["a.txt", "b.txt", "c.txt"], 3, "a.txt and 2 more"],
    [["first"], 25, "first and 24 more"],
    [[], 0, "files"],
  ])("%j of %d read %j", (files, count, label) => {
    expect(recordFilesLabel(record(files as string[], count as number))).toBe(label);
  });
});
