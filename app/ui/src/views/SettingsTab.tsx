import { useEffect, useState } from "react";
import { api } from "../lib/api";
import { errorText } from "../lib/errors";
import type { Edition, Settings, SettingsView } from "../lib/types";
import { Alert, Button, Card, Switch } from "../components/ui";
import { AppLoginCard } from "./admin/AppLoginCard";

interface Props {
  edition: Edition;
  defaultLogin: boolean;
  onLoginChanged: () => void;
}

/** How long after a failed read of the settings they are read again. */
export const SETTINGS_RETRY_MS = 3000;

export function SettingsTab({ edition, defaultLogin, onLoginChanged }: Props) {
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [loadError, setLoadError] = useState("");
  const [error, setError] = useState("");

  // Read once when the tab opens. Until a read works the tab has nothing to
  // show, so it says why and tries again at a steady pace.
  useEffect(() => {
    let gone = false;
    let timer: number | undefined;
    const read = () => {
      api.getSettings().then(
        (view) => {
          if (gone) return;
          setSettings(view);
          setLoadError("");
        },
        (e) => {
          if (gone) return;
          setLoadError(errorText(e));
          timer = window.setTimeout(read, SETTINGS_RETRY_MS);
        },
      );
    };
    read();
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
  }, []);

  const save = async (change: Partial<Settings>) => {
    if (!settings) return;
    setError("");
    const next: Settings = {
      receiveDir: change.receiveDir ?? settings.receiveDir,
      startWithWindows: change.startWithWindows ?? settings.startWithWindows,
    };
    try {
      setSettings(await api.setSettings(next));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const changeFolder = async () => {
    setError("");
    try {
      const folder = await api.browseReceiveFolder();
      if (folder) await save({ receiveDir: folder });
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-3">
      <h1 className="text-xl font-semibold">Settings</h1>
      {!settings && <Alert text={loadError} />}
      {settings && (
        <>
          <Card>
            <h2 className="text-[15px] font-semibold">Received files</h2>
            <p className="mt-2 rounded-control bg-bg-subtle px-3.5 py-2.5 font-mono text-[13px] break-all selectable" data-testid="receive-folder">
              {settings.effectiveReceiveDir}
            </p>
            <div className="mt-3 flex gap-2">
              <Button onClick={() => void changeFolder()}>Change folder</Button>
              {settings.receiveDir !== "" && (
                <Button look="ghost" onClick={() => void save({ receiveDir: "" })}>
                  Use the default
                </Button>
              )}
            </div>
          </Card>
          <Card>
            <h2 className="text-[15px] font-semibold">Startup</h2>
            <div className="mt-2 flex items-center justify-between gap-6">
              <div>
                <p className="font-medium">Start at sign-in</p>
                <p className="text-[13px] text-text-muted">Runs in the tray after you sign in to the desktop, so files can arrive.</p>
              </div>
              <Switch
                label="Start at sign-in"
                checked={settings.startWithWindows}
                onChange={(value) => void save({ startWithWindows: value })}
              />
            </div>
          </Card>
          <Alert text={error} />
          {edition === "admin" && <AppLoginCard defaultLogin={defaultLogin} onChanged={onLoginChanged} />}
        </>
      )}
    </div>
  );
}
