import { useState, type FormEvent } from "react";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useAction } from "../../lib/hooks";
import type { PlaceView } from "../../lib/types";
import { Dialog } from "../../components/Dialog";
import { Alert, Button, NumberField, TextField } from "../../components/ui";

/** Adds a client, or edits or removes one. */
export function ClientDialog({ client, onClose }: { client: PlaceView | null; onClose: () => void }) {
  const editing = client !== null;
  const [name, setName] = useState(client?.name ?? "");
  const [deviceId, setDeviceId] = useState(client?.deviceId ?? "");
  const [password, setPassword] = useState("");
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [unchecked, setUnchecked] = useState<string | null>(null);
  const { error, setError, busy, run } = useAction();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const result = await run(() => api.savePlace(client?.deviceId ?? null, deviceId, name, password));
    if (!result.ok) return;
    if (result.value?.unchecked) setUnchecked(result.value.unchecked);
    else onClose();
  };

  const remove = async () => {
    if (!client) return;
    if (!confirmRemove) {
      setConfirmRemove(true);
      return;
    }
    setError("");
    try {
      await api.removePlace(client.deviceId);
      onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (unchecked !== null) {
    return (
      <Dialog title="Saved, but not checked" onClose={onClose}>
        <p className="text-text-muted">
          {`${unchecked}, so the password couldn’t be checked. It will be checked when you first send.`}
        </p>
        <div className="mt-5 flex justify-end">
          <Button look="primary" onClick={onClose} autoFocus>
            OK
          </Button>
        </div>
      </Dialog>
    );
  }

  return (
    <Dialog title={editing ? "Edit client" : "Add a client"} onClose={onClose}>
      <form onSubmit={submit} className="flex flex-col gap-4">
        <p className="text-text-muted">Open Ruzuror Client on the other PC. It shows its ID and connection password.</p>
        <TextField label="Name" placeholder="Branch office" value={name} onChange={setName} autoFocus autoComplete="off" />
        <NumberField label="ID" placeholder="123 456 789" value={deviceId} onChange={setDeviceId} />
        <NumberField
          label="Durezudion password (8 digits)"
          placeholder={editing && !client.needsPassword ? "Unchanged" : "1234 5678"}
          value={password}
          onChange={setPassword}
        />
        <Alert text={error} />
        <div className="flex items-center justify-between gap-3 pt-1">
          <div>
            {editing && (
              <Button look="ghost" className={confirmRemove ? "text-brand" : undefined} onClick={() => void remove()}>
                {confirmRemove ? "Click again to remove" : "Remove"}
              </Button>
            )}
          </div>
          <Button type="submit" look="primary" disabled={busy}>
            {busy ? "Checking…" : editing ? "Save" : "Add client"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
