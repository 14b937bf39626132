import { useEffect, useState } from "react";
import { CircleCheck, FolderOpen, TriangleAlert, X } from "lucide-react";
import { api } from "../lib/api";
import { toastJobId } from "../lib/toastJob";
import type { Job } from "../lib/types";
import { windowControl } from "../lib/windowControl";
import { Button, IconButton, IconTile } from "../components/ui";

export const TOAST_LIFETIME_MS = 12_000;

const close = () => void windowControl("close");

/** The small notification window after a receive: what arrived and from whom. */
export function ToastPage({ jobParam }: { jobParam: string | null }) {
  const [job, setJob] = useState<Job | null>(null);

  useEffect(() => {
    let gone = false;
    const id = toastJobId(jobParam);
    if (id !== null) {
      api.notification(id).then(
        (answer) => {
          if (!gone) setJob(answer && answer.incoming ? answer : null);
        },
        () => {
          // Nothing to show; the timer closes the window.
        },
      );
    }
    const timer = window.setTimeout(close, TOAST_LIFETIME_MS);
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
  }, [jobParam]);

  if (!job) return null;
  const done = job.status === "done";

  const openFolder = async () => {
    try {
      await api.openReceiveFolder();
    } catch {
      return; // The window stays open.
    }
    close();
  };

  return (
    <div className="flex h-full items-start gap-3.5 border border-border bg-bg p-4" role="status">
      <IconTile icon={done ? CircleCheck : TriangleAlert} />
      <div className="flex min-w-0 flex-1 flex-col gap-2.5">
        <div className="min-w-0">
          <p className="truncate font-semibold">
            {done ? "Received" : "Problem receiving"} from {job.peerName}
          </p>
          <p className="truncate text-[13px] text-text-muted" title={done ? job.title : job.message}>
            {done ? job.title : job.message}
          </p>
        </div>
        <div>
          <Button look="primary" icon={FolderOpen} onClick={() => void openFolder()}>
            Open folder
          </Button>
        </div>
      </div>
      <IconButton label="Dismiss" icon={X} size={36} onClick={close} className="-mt-1.5 -mr-1.5" />
    </div>
  );
}
