import { useEffect, useRef, useState } from "react";
import { LockOpen, Send } from "lucide-react";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useFileDrop, usePoll } from "../../lib/hooks";
import { Alert, Button, Card, StatusDot } from "../../components/ui";
import { DropZone } from "../DropZone";
import { useSendState } from "../sendState";
import { ThisPcCard } from "../ThisPcCard";
import { TRANSFERS_PERIOD_MS, TransfersList } from "../TransfersList";
import { PinForm } from "./PinForm";

export const PLACES_PERIOD_MS = 4000;

/** The client's first screen: this PC's numbers, the admin's PIN, sending to the admin, transfers. */
export function ClientHome() {
  const places = usePoll(api.listPlaces, PLACES_PERIOD_MS);
  const transfers = usePoll(api.listTransfers, TRANSFERS_PERIOD_MS);
  const send = useSendState(transfers);
  const [changingPin, setChangingPin] = useState(false);
  const sendCard = useRef<HTMLDivElement>(null);

  const admin = places.value?.[0] ?? null;
  const unlocked = admin !== null && !admin.needsPassword;
  const showForm = places.loaded && (!unlocked || changingPin);
  const showSending = places.loaded && unlocked && !changingPin;

  const drag = useFileDrop(
    showSending,
    (items) => {
      send.setError("");
      send.add(items);
    },
    send.setError,
  );

  // Whatever is added, "Send to admin" comes into view: on a small window the
  // drop zone's list can push it below the fold.
  const chosenCount = send.chosen.length;
  const shownCount = useRef(chosenCount);
  useEffect(() => {
    if (chosenCount > shownCount.current) sendCard.current?.scrollIntoView({ block: "nearest" });
    shownCount.current = chosenCount;
  }, [chosenCount]);

  const lockSending = async () => {
    if (!admin) return;
    send.setError("");
    try {
      await api.removePlace(admin.deviceId);
    } catch (e) {
      send.setError(errorText(e));
      return;
    }
    await places.reload();
  };

  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-4">
      <h1 className="sr-only">Home</h1>
      <ThisPcCard edition="client" />

      {showForm && (
        <PinForm
          admin={admin}
          changing={changingPin}
          onCancel={() => setChangingPin(false)}
          onSaved={async () => {
            setChangingPin(false);
            await places.reload();
          }}
        />
      )}

      {showSending && admin && (
        <>
          <DropZone
            hint="Then press Send to admin."
            highlighted={drag.over}
            chosen={send.chosen}
            onChoose={(folders) => void send.choose(folders)}
            onRemove={send.remove}
          />
          <Card ref={sendCard} className="flex flex-wrap items-center justify-between gap-x-4 gap-y-3 py-4">
            <div className="flex min-w-0 items-center gap-3">
              <LockOpen size={22} className="shrink-0 text-success" aria-hidden="true" />
              <div className="min-w-0">
                <p className="font-semibold">Sending is unlocked</p>
                <p className="flex flex-wrap items-center gap-x-2 text-[13px] text-text-muted">
                  {admin.online !== null && <StatusDot state={admin.online ? "online" : "offline"} />}
                  <span className="font-mono selectable">{admin.deviceId}</span>
                  {admin.online === false && <span>· admin offline, will send when back</span>}
                </p>
              </div>
            </div>
            <div className="flex flex-wrap items-center gap-1.5">
              <Button look="ghost" size="main" onClick={() => setChangingPin(true)}>
                Change PIN
              </Button>
              <Button look="ghost" size="main" onClick={() => void lockSending()}>
                Lock sending
              </Button>
              <Button
                look="primary"
                size="main"
                icon={Send}
                disabled={send.chosen.length === 0 || send.sending}
                onClick={() => void send.start([admin.deviceId], send.chosen, true)}
              >
                Send to admin
              </Button>
            </div>
          </Card>
          <Alert text={send.error} />
        </>
      )}

      <TransfersList
        jobs={transfers.value}
        reload={transfers.reload}
        jobsBeforeSend={send.jobsBeforeSend}
        onRevealed={send.revealed}
      />
    </div>
  );
}
