import { formatDuration, formatSize, percentOf } from "./format";
import type { Job, TransferRecord } from "./types";

const FINISHED = new Set(["done", "failed", "cancelled"]);

export function isFinished(job: Job): boolean {
  return FINISHED.has(job.status);
}

/** The one-line state of a job in the transfers list. */
export function jobStatusLine(job: Job): string {
  switch (job.status) {
    case "queued":
      return "Waiting its turn";
    case "preparing":
      return `Checking files… ${percentOf(job.done, job.total)}%`;
    case "connecting":
      return "Durezuding…";
    case "transferring": {
      let line = `${formatSize(job.done)} of ${formatSize(job.total)}`;
      if (job.bytesPerSecond > 0) {
        const left = Math.max(0, job.total - job.done) / job.bytesPerSecond;
        line += ` · ${formatSize(job.bytesPerSecond)}/s · ${formatDuration(left)} left`;
      }
      if (job.relay) line += " · relay";
      return line;
    }
    case "waiting":
      return `${job.message}. Trying again automatically.`;
    case "cancelled":
      return "Cancelled";
    default:
      return job.message;
  }
}

/** What a job's row offers. */
export function jobActions(job: Job): { openFolder: boolean; retry: boolean; cancel: boolean } {
  return {
    openFolder: job.incoming && job.status === "done",
    retry: !job.incoming && ["failed", "cancelled", "waiting"].includes(job.status),
    cancel: !job.incoming && !FINISHED.has(job.status),
  };
}

/** The progress bar's share in percent, or null when the row shows no bar. */
export function jobProgress(job: Job): number | null {
  if (job.status === "cancelled" || job.status === "failed") return null;
  if (job.status === "done") return 100;
  if (!(job.total > 0)) return 0;
  return Math.max(0, Math.min(100, (job.done / job.total) * 100));
}

/** "report.pdf", "a.txt and 2 more", or "files" when no name was recorded. */
export function recordFilesLabel(record: TransferRecord): string {
  const first = record.files[0] ?? "files";
  const more = record.fileCount - 1;
  return more > 0 ? `${first} and ${more} more` : first;
}
