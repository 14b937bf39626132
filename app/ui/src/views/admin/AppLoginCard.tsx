import { useEffect, useState, type FormEvent } from "react";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { Button, Card, TextField, cx } from "../../components/ui";

type Status = { text: string; ok: boolean } | null;

/** Changes the login that protects the admin application. */
export function AppLoginCard({ defaultLogin, onChanged }: { defaultLogin: boolean; onChanged: () => void }) {
  const [username, setUsername] = useState("");
  const [current, setCurrent] = useState("");
  const [fresh, setFresh] = useState("");
  const [again, setAgain] = useState("");
  const [status, setStatus] = useState<Status>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let gone = false;
    api.loginName().then(
      (name) => !gone && setUsername(name),
      () => {
        // Leave the field for the user to fill.
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !current || !fresh) return;
    if (fresh !== again) {
      setStatus({ text: "The new passwords don't match.", ok: false });
      return;
    }
    setStatus(null);
    setBusy(true);
    try {
      await api.changeLogin(current, username, fresh);
      setCurrent("");
      setFresh("");
      setAgain("");
      setStatus({ text: "Login changed.", ok: true });
      onChanged();
    } catch (e) {
      setStatus({ text: errorText(e), ok: false });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card>
      <form onSubmit={submit} className="flex flex-col gap-4" aria-labelledby="app-login-heading">
        <h2 id="app-login-heading" className="text-[15px] font-semibold">
          App login
        </h2>
        {defaultLogin && (
          <p className="rounded-control border border-brand/30 bg-brand-tint px-3.5 py-2.5 text-[13px] text-text">
            This PC still uses the initial login, which is the same on every install. Set a different one here.
          </p>
        )}
        <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
          <TextField label="Username" value={username} onChange={setUsername} autoComplete="off" />
          <TextField label="Current password" type="password" value={current} onChange={setCurrent} autoComplete="current-password" />
          <TextField
            label="New password (at least 8 characters)"
            type="password"
            value={fresh}
            onChange={setFresh}
            autoComplete="new-password"
          />
          <TextField label="New password again" type="password" value={again} onChange={setAgain} autoComplete="new-password" />
        </div>
        <div className="flex items-center gap-4">
          <Button type="submit" look="primary" disabled={busy || !current || !fresh}>
            Change login
          </Button>
          {status && (
            <p role={status.ok ? "status" : "alert"} className={cx("text-[13px]", status.ok ? "text-success" : "text-brand")}>
              {status.text}
            </p>
          )}
        </div>
      </form>
    </Card>
  );
}
