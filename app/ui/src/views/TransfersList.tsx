import { useEffect, useRef, useState } from "react";
import { ArrowDownLeft, ArrowUpRight, FolderOpen, RotateCw, X } from "lucide-react";
import { api } from "../lib/api";
import { jobActions, jobProgress, jobStatusLine, isFinished } from "../lib/transfers";
import type { Job } from "../lib/types";
import { errorText } from "../lib/errors";
import { Alert, Button, Card, IconButton, IconTile, cx } from "../components/ui";
import { PeerLine } from "./PeerLine";

export const TRANSFERS_PERIOD_MS = 700;

/** Runs a row action; its failure is not shown, the next poll tells the truth. */
async function quietly(action: () => Promise<unknown>, then: () => Promise<void>) {
  try {
    await action();
  } catch {
    // Row actions fail silently.
  }
  await then();
}

interface Props {
  jobs: Job[] | undefined;
  reload: () => Promise<void>;
  /** After a send: the IDs listed before it. The jobs not among them are brought into view. */
  jobsBeforeSend?: ReadonlySet<number> | null;
  onRevealed?: () => void;
}

export function TransfersList({ jobs, reload, jobsBeforeSend, onRevealed }: Props) {
  const [error, setError] = useState("");
  const list = useRef<HTMLUListElement>(null);

  // The list sits below the sending controls and often below the fold, so a
  // send would otherwise show no sign of starting.
  useEffect(() => {
    if (!jobsBeforeSend || !jobs || !list.current) return;
    const fresh = jobs.filter((job) => !jobsBeforeSend.has(job.id));
    if (fresh.length === 0) return;
    const card = (job: Job) => list.current?.querySelector(`[data-job="${job.id}"]`);
    // The newest first (it is at the top), then as many of the others as fit.
    card(fresh[fresh.length - 1])?.scrollIntoView({ block: "nearest" });
    card(fresh[0])?.scrollIntoView({ block: "nearest" });
    onRevealed?.();
  }, [jobs, jobsBeforeSend, onRevealed]);

  if (!jobs || jobs.length === 0) return null;
  const anyFinished = jobs.some(isFinished);

  const clearFinished = async () => {
    setError("");
    try {
      await api.clearFinished();
    } catch (e) {
      setError(errorText(e));
    }
    await reload();
  };

  return (
    <section aria-labelledby="transfers-heading" className="flex flex-col gap-2.5">
      <div className="flex h-9 items-center justify-between">
        <h2 id="transfers-heading" className="text-[15px] font-semibold">
          Transfers
        </h2>
        {anyFinished && (
          <Button look="ghost" onClick={() => void clearFinished()}>
            Clear finished
          </Button>
        )}
      </div>
      <Alert text={error} />
      <ul ref={list} className="flex flex-col gap-2.5">
        {jobs.map((job) => (
          <JobRow key={job.id} job={job} reload={reload} />
        ))}
      </ul>
    </section>
  );
}

function JobRow({ job, reload }: { job: Job; reload: () => Promise<void> }) {
  const status = jobStatusLine(job);
  const actions = jobActions(job);
  const progress = jobProgress(job);
  const failed = job.status === "failed";

  return (
    <li>
      <Card className="p-4" data-job={job.id}>
        <div className="flex items-center gap-3.5">
          <IconTile icon={job.incoming ? ArrowDownLeft : ArrowUpRight} />
          <div className="min-w-0 flex-1">
            <PeerLine
              what={job.title}
              incoming={job.incoming}
              peer={job.peerName}
              tooltip={`${job.title} ${job.incoming ? "from" : "to"} ${job.peerName}`}
            />
            <p className={cx("truncate text-[13px]", failed ? "text-brand" : "text-text-muted")} title={status}>
              {status}
            </p>
          </div>
          <div className="flex shrink-0 items-center gap-0.5">
            {actions.openFolder && (
              <IconButton label="Open received files" icon={FolderOpen} onClick={() => void quietly(api.openReceiveFolder, reload)} />
            )}
            {actions.retry && (
              <IconButton label="Try again now" icon={RotateCw} onClick={() => void quietly(() => api.retryTransfer(job.id), reload)} />
            )}
            {actions.cancel && (
              <IconButton label="Cancel transfer" icon={X} onClick={() => void quietly(() => api.cancelTransfer(job.id), reload)} />
            )}
          </div>
        </div>
        {progress !== null && (
          <div
            role="progressbar"
            aria-label={`${job.title} progress`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(progress)}
            className="mt-3 h-1 overflow-hidden rounded-full bg-bg-muted"
          >
            <div
              className={cx("h-full rounded-full transition-[width] duration-500", job.status === "done" ? "bg-success" : "bg-brand")}
              style={{ width: `${progress}%` }}
            />
          </div>
        )}
      </Card>
    </li>
  );
}
