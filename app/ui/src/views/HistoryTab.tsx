import { ArrowDownLeft, ArrowUpRight, FolderOpen } from "lucide-react";
import { api } from "../lib/api";
import { formatDateTime, formatDuration, formatSize } from "../lib/format";
import { useAction, usePoll } from "../lib/hooks";
import { recordFilesLabel } from "../lib/transfers";
import { Alert, Button, Card, IconTile, cx } from "../components/ui";
import { PeerLine } from "./PeerLine";

export const HISTORY_PERIOD_MS = 5000;

export function HistoryTab() {
  const history = usePoll(api.history, HISTORY_PERIOD_MS);
  const { error, run } = useAction();
  const records = history.value ?? [];

  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-3">
      <div className="flex items-center justify-between">
        <h1 className="text-xl font-semibold">History</h1>
        <Button icon={FolderOpen} onClick={() => void run(api.openReceiveFolder)}>
          Received files
        </Button>
      </div>
      <Alert text={error} />

      {history.loaded && records.length === 0 && (
        <Card className="py-8 text-center text-text-muted">Nothing has been sent or received yet.</Card>
      )}

      <ul className="flex flex-col gap-2.5" aria-label="Transfer history">
        {records.map((record, index) => (
          <li key={`${record.signatureHex}-${index}`}>
            <Card className="flex items-start gap-3.5 p-4">
              <IconTile icon={record.sent ? ArrowUpRight : ArrowDownLeft} />
              <div className="min-w-0 flex-1">
                <PeerLine what={recordFilesLabel(record)} incoming={!record.sent} peer={record.peerName} tooltip={record.files.join("\n")} />
                <p className="truncate text-[13px] text-text-muted">
                  {formatDateTime(record.startedUnixSecs)} · {formatSize(record.bytes)} · {formatDuration(record.durationSecs)} ·{" "}
                  {record.route}
                </p>
                <p className={cx("truncate text-[13px]", record.ok ? "text-text-muted" : "text-brand")} title={record.message}>
                  {record.message}
                </p>
              </div>
            </Card>
          </li>
        ))}
      </ul>
    </div>
  );
}
