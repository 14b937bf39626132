import { useState, type FormEvent } from "react";
import { RefreshCw } from "lucide-react";
import { api } from "../../lib/api";
import { useAction } from "../../lib/hooks";
import { Dialog } from "../../components/Dialog";
import { Alert, Button, NumberField } from "../../components/ui";

/** Lets the user choose this PC's connection password or have a new one made. */
export function PasswordDialog({ onClose }: { onClose: () => void }) {
  const [password, setPassword] = useState("");
  const { error, busy, run } = useAction();

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !password) return;
    if ((await run(() => api.setConnectionPassword(password))).ok) onClose();
  };

  const generate = async () => {
    if ((await run(() => api.newConnectionPassword())).ok) onClose();
  };

  return (
    <Dialog title="Change connection password" onClose={onClose}>
      <form onSubmit={save} className="flex flex-col gap-4">
        <p className="text-text-muted">Your admin will need the new number.</p>
        <NumberField
          label="Your own number (8 to 12 digits)"
          placeholder="1234 5678"
          value={password}
          onChange={setPassword}
          autoFocus
        />
        <Alert text={error} />
        <div className="flex items-center justify-between gap-3 pt-1">
          <Button icon={RefreshCw} disabled={busy} onClick={generate}>
            Generate one
          </Button>
          <Button type="submit" look="primary" disabled={busy || !password}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
