import { useState } from "react";
import { KeyRound, Pencil, Plus, Send } from "lucide-react";
import { api } from "../../lib/api";
import { useFileDrop, usePoll } from "../../lib/hooks";
import type { PlaceView } from "../../lib/types";
import { Alert, Button, Card, IconButton, StatusDot, cx } from "../../components/ui";
import { DropZone } from "../DropZone";
import { useSendState } from "../sendState";
import { ThisPcCard } from "../ThisPcCard";
import { TRANSFERS_PERIOD_MS, TransfersList } from "../TransfersList";
import { PLACES_PERIOD_MS } from "../client/ClientHome";
import { AccessDialog } from "./AccessDialog";
import { ClientDialog } from "./ClientDialog";

type OpenDialog = { kind: "client"; client: PlaceView | null } | { kind: "access"; client: PlaceView } | null;

/** The admin's Send files tab: send to ticked clients, manage clients and their PINs. */
export function AdminSendTab() {
  const clients = usePoll(api.listPlaces, PLACES_PERIOD_MS);
  const transfers = usePoll(api.listTransfers, TRANSFERS_PERIOD_MS);
  const send = useSendState(transfers);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<OpenDialog>(null);

  const list = clients.value ?? [];
  const tickedIds = list.filter((c) => ticked.has(c.deviceId)).map((c) => c.deviceId);
  const allTicked = list.length > 0 && tickedIds.length === list.length;

  const drag = useFileDrop(
    dialog === null,
    (items, place) => {
      if (place !== null) void send.start([place], items, false);
      else {
        send.setError("");
        send.add(items);
      }
    },
    send.setError,
  );

  const toggle = (id: string) =>
    setTicked((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const closeDialog = () => {
    setDialog(null);
    void clients.reload();
  };

  const hint =
    send.chosen.length === 0 ? "Choose something to send" : tickedIds.length === 0 ? "Tick at least one client" : "";

  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-4">
      <h1 className="sr-only">Send files</h1>
      <DropZone
        hint="Or drop them straight onto a client to send right away."
        highlighted={drag.over && drag.place === null}
        chosen={send.chosen}
        onChoose={(folders) => void send.choose(folders)}
        onRemove={send.remove}
      />

      <Card className="flex flex-col gap-3">
        <div className="flex items-center justify-between gap-3">
          <h2 className="text-[15px] font-semibold">Send to</h2>
          <div className="flex items-center gap-1.5">
            {list.length > 1 && (
              <Button look="ghost" onClick={() => setTicked(allTicked ? new Set() : new Set(list.map((c) => c.deviceId)))}>
                {allTicked ? "Select none" : "Select all"}
              </Button>
            )}
            <Button icon={Plus} onClick={() => setDialog({ kind: "client", client: null })}>
              Add client
            </Button>
          </div>
        </div>

        {clients.loaded && list.length === 0 && (
          <p className="py-2 text-text-muted">No clients yet. Add each one once, with the ID and password it shows.</p>
        )}

        {list.length > 0 && (
          <ul className="flex flex-col gap-2" aria-label="Clients">
            {list.map((client) => (
              <ClientRow
                key={client.deviceId}
                client={client}
                ticked={ticked.has(client.deviceId)}
                dragOver={drag.over && drag.place === client.deviceId}
                onToggle={() => toggle(client.deviceId)}
                onAccess={() => setDialog({ kind: "access", client })}
                onEdit={() => setDialog({ kind: "client", client })}
              />
            ))}
          </ul>
        )}

        {list.length > 0 && (
          <div className="flex items-center justify-end gap-4 border-t border-divider pt-3">
            {hint && <p className="text-[13px] text-text-muted">{hint}</p>}
            <Button
              look="primary"
              size="main"
              icon={Send}
              disabled={send.chosen.length === 0 || tickedIds.length === 0 || send.sending}
              onClick={() => void send.start(tickedIds, send.chosen, true)}
            >
              {tickedIds.length > 1 ? `Send to ${tickedIds.length} clients` : "Send"}
            </Button>
          </div>
        )}
        <Alert text={send.error} />
      </Card>

      <TransfersList
        jobs={transfers.value}
        reload={transfers.reload}
        jobsBeforeSend={send.jobsBeforeSend}
        onRevealed={send.revealed}
      />
      <ThisPcCard edition="admin" />

      {dialog?.kind === "client" && <ClientDialog client={dialog.client} onClose={closeDialog} />}
      {dialog?.kind === "access" && <AccessDialog client={dialog.client} onClose={closeDialog} />}
    </div>
  );
}

interface RowProps {
  client: PlaceView;
  ticked: boolean;
  dragOver: boolean;
  onToggle: () => void;
  onAccess: () => void;
  onEdit: () => void;
}

function ClientRow({ client, ticked, dragOver, onToggle, onAccess, onEdit }: RowProps) {
  return (
    <li
      data-place={client.deviceId}
      data-dragging={dragOver ? "true" : undefined}
      className={cx(
        "flex items-center gap-3 rounded-control border px-3 py-2.5 transition-colors",
        dragOver ? "border-brand bg-brand-tint" : ticked ? "border-border bg-bg-subtle" : "border-border bg-bg",
      )}
    >
      <input
        type="checkbox"
        checked={ticked}
        onChange={onToggle}
        aria-label={client.name}
        className="size-[18px] shrink-0 accent-brand"
      />
      {client.online !== null ? (
        <StatusDot state={client.online ? "online" : "offline"} />
      ) : (
        <span className="size-2 shrink-0" aria-hidden="true" />
      )}
      <div className="min-w-0 flex-1">
        <p className="flex flex-wrap items-baseline gap-x-2">
          <span className="truncate font-medium">{client.name}</span>
          <span className="font-mono text-[12px] text-text-muted">{client.deviceId}</span>
        </p>
        {(client.online === false || client.needsPassword) && (
          <p className="flex flex-wrap gap-x-2 text-[12px]">
            {client.online === false && <span className="text-text-muted">offline, will send when back</span>}
            {client.needsPassword && <span className="text-brand">edit to enter its 8-digit password</span>}
          </p>
        )}
      </div>
      <Button look="ghost" icon={KeyRound} aria-label={`Sending from ${client.name}`} onClick={onAccess}>
        {client.canSend ? "Can send to you" : "Allow sending"}
      </Button>
      <IconButton label={`Edit ${client.name}`} icon={Pencil} onClick={onEdit} />
    </li>
  );
}
