import { useEffect, useState } from "react";
import { Check, Copy, KeyRound, RefreshCw } from "lucide-react";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { groupDigits } from "../../lib/format";
import { useAction, useCopied } from "../../lib/hooks";
import type { PlaceView } from "../../lib/types";
import { Dialog } from "../../components/Dialog";
import { Alert, Button } from "../../components/ui";

/** Grants a client a secure PIN for sending to this PC, renews it or takes it back. */
export function AccessDialog({ client, onClose }: { client: PlaceView; onClose: () => void }) {
  // undefined: not answered yet; null: the client has no PIN.
  const [pin, setPin] = useState<string | null | undefined>(undefined);
  const [myId, setMyId] = useState("");
  const [copied, copy] = useCopied();
  const { error, setError, busy, run } = useAction();

  useEffect(() => {
    let gone = false;
    api.clientPin(client.deviceId).then(
      (value) => !gone && setPin(value),
      (e) => !gone && setError(errorText(e)),
    );
    api.thisPc().then(
      (pc) => !gone && setMyId(pc.deviceId),
      (e) => !gone && setError(errorText(e)),
    );
    return () => {
      gone = true;
    };
  }, [client.deviceId, setError]);

  const allow = async () => {
    const result = await run(() => api.allowSending(client.deviceId));
    if (result.ok) setPin(result.value);
  };

  const removeAccess = async () => {
    if ((await run(() => api.stopSending(client.deviceId))).ok) setPin(null);
  };

  return (
    <Dialog title={`Sending from ${client.name}`} onClose={onClose}>
      <div className="flex flex-col gap-4">
        {pin === null && (
          <>
            <p className="text-text-muted">
              {`${client.name} can’t send you anything. Allow it to create a secure PIN that only this client can use.`}
            </p>
            <div className="flex justify-end">
              <Button look="primary" icon={KeyRound} disabled={busy} onClick={() => void allow()}>
                Allow sending
              </Button>
            </div>
          </>
        )}
        {typeof pin === "string" && (
          <>
            <p className="text-text-muted">{`Enter these on ${client.name}, once. The PIN works until you remove access.`}</p>
            <dl className="grid grid-cols-2 gap-3 rounded-control bg-bg-subtle p-4">
              <div>
                <dt className="text-[12px] text-text-muted">Your ID</dt>
                <dd className="font-mono text-[19px] font-semibold selectable">{myId || "connecting…"}</dd>
              </div>
              <div>
                <dt className="text-[12px] text-text-muted">Secure PIN</dt>
                <dd className="font-mono text-[19px] font-semibold selectable" data-testid="secure-pin">
                  {groupDigits(pin)}
                </dd>
              </div>
            </dl>
            <Button
              look="primary"
              size="main"
              icon={copied ? Check : Copy}
              disabled={!myId}
              onClick={() => copy(`Brivel Ruzuror\nAdmin ID: ${myId}\nSecure PIN: ${groupDigits(pin)}`)}
            >
              {copied ? "Copied" : "Copy ID and PIN"}
            </Button>
            <div className="flex items-center justify-between gap-2">
              <Button look="ghost" disabled={busy} onClick={() => void removeAccess()}>
                Remove access
              </Button>
              <Button icon={RefreshCw} disabled={busy} onClick={() => void allow()}>
                New PIN
              </Button>
            </div>
          </>
        )}
        <Alert text={error} />
      </div>
    </Dialog>
  );
}
