import { useEffect, useRef, useState, type FormEvent } from "react";
import { Lock } from "lucide-react";
import { api } from "../../lib/api";
import { useAction } from "../../lib/hooks";
import type { PlaceView } from "../../lib/types";
import { Alert, Button, Card, IconTile, NumberField } from "../../components/ui";

interface Props {
  admin: PlaceView | null;
  changing: boolean;
  onCancel: () => void;
  onSaved: () => Promise<void>;
}

/** Saves the admin's ID with the secure PIN the admin granted; the program checks it first. */
export function PinForm({ admin, changing, onCancel, onSaved }: Props) {
  const [deviceId, setDeviceId] = useState(admin?.deviceId ?? "");
  const [pin, setPin] = useState("");
  const { error, busy, run } = useAction();
  const card = useRef<HTMLDivElement>(null);

  // Opened by "Change PIN" on a scrolled screen, the form takes the place of
  // the card that was pressed and may start above the fold: bring it, heading
  // first, into view.
  useEffect(() => {
    if (changing) card.current?.scrollIntoView({ block: "nearest" });
  }, [changing]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !deviceId || !pin) return;
    // The form stays busy until the places are read again: until then it is
    // still on screen, filled in, and must not be sent a second time.
    await run(async () => {
      await api.savePlace(admin?.deviceId ?? null, deviceId, "", pin);
      await onSaved();
    });
  };

  return (
    <Card ref={card}>
      <form onSubmit={submit} className="flex flex-col gap-4" aria-labelledby="pin-form-heading">
        <div className="flex items-start gap-3.5">
          <IconTile icon={Lock} />
          <div>
            <h2 id="pin-form-heading" className="text-[15px] font-semibold">
              Sending is locked
            </h2>
            <p className="text-text-muted">To send files, ask your admin for a secure PIN. Receiving works without it.</p>
          </div>
        </div>
        <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
          <NumberField label="Admin ID" placeholder="123 456 789" value={deviceId} onChange={setDeviceId} />
          <NumberField label="Secure PIN" placeholder="1234 5678" value={pin} onChange={setPin} />
        </div>
        <Alert text={error} />
        <div className="flex justify-end gap-2">
          {changing && (
            <Button look="ghost" size="main" onClick={onCancel}>
              Cancel
            </Button>
          )}
          <Button type="submit" look="primary" size="main" disabled={busy || !deviceId || !pin}>
            {busy ? "Checking…" : "Unlock sending"}
          </Button>
        </div>
      </form>
    </Card>
  );
}
