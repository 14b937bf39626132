import { useState, type FormEvent } from "react";
import { Lock } from "lucide-react";
import { api } from "../lib/api";
import { useAction } from "../lib/hooks";
import { Alert, Button, Card, IconTile, TextField } from "../components/ui";

export function SignInCard({ onSignedIn }: { onSignedIn: () => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const { error, busy, run } = useAction();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !username || !password) return;
    const result = await run(() => api.signIn(username, password));
    if (result.ok) onSignedIn();
    else if (!result.busy) setPassword("");
  };

  return (
    <div className="flex flex-1 items-center justify-center overflow-y-auto bg-bg-subtle p-6">
      <Card className="w-full max-w-[24rem] p-7">
        <form onSubmit={submit} className="flex flex-col gap-4" aria-labelledby="sign-in-heading">
          <div className="flex flex-col items-start gap-3">
            <IconTile icon={Lock} />
            <div>
              <h1 id="sign-in-heading" className="text-xl font-semibold">
                Sign in
              </h1>
              <p className="mt-0.5 text-text-muted">Files can still arrive while the app is locked.</p>
            </div>
          </div>
          <TextField label="Username" value={username} onChange={setUsername} autoFocus autoComplete="username" />
          <TextField label="Password" type="password" value={password} onChange={setPassword} autoComplete="current-password" />
          <Alert text={error} />
          <Button type="submit" look="primary" size="main" disabled={busy || !username || !password}>
            {busy ? "Checking…" : "Sign in"}
          </Button>
        </form>
      </Card>
    </div>
  );
}
