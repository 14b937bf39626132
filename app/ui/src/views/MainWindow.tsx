import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { History, House, Lock, Send, Settings } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { api } from "../lib/api";
import { errorText } from "../lib/errors";
import type { Edition, LockState } from "../lib/types";
import { inShell, loadEvents } from "../shell/bridge";
import { Alert, IconButton, cx } from "../components/ui";
import { AdminSendTab } from "./admin/AdminSendTab";
import { ClientHome } from "./client/ClientHome";
import { HistoryTab } from "./HistoryTab";
import { SettingsTab } from "./SettingsTab";
import { SignInCard } from "./SignInCard";
import { TitleBar } from "./TitleBar";

type Tab = "send" | "history" | "settings";

/** The application window: title bar, then the sign-in card or the tabs. */
export function MainWindow() {
  const [lock, setLock] = useState<LockState | null>(null);
  const [lockError, setLockError] = useState("");
  const [tab, setTab] = useState<Tab>("send");
  const seq = useRef(0);

  const readLock = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const state = await api.lockState();
      if (mine !== seq.current) return;
      setLock(state);
      setLockError("");
    } catch (e) {
      if (mine === seq.current) setLockError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void readLock();
    const onFocus = () => void readLock();
    window.addEventListener("focus", onFocus);
    let stop: (() => void) | undefined;
    let gone = false;
    if (inShell()) {
      void loadEvents().then(({ listen }) => {
        if (!gone) stop = listen("locked", () => void readLock());
      });
    }
    return () => {
      gone = true;
      window.removeEventListener("focus", onFocus);
      stop?.();
    };
  }, [readLock]);

  const edition: Edition | undefined = lock ? (lock.edition === "admin" ? "admin" : "client") : undefined;

  const lockApp = async () => {
    try {
      await api.lock();
    } catch {
      // Reading the lock state below tells what happened.
    }
    await readLock();
  };

  return (
    <div className="flex h-full flex-col">
      <TitleBar edition={edition} />
      {!lock && lockError && (
        <div className="flex flex-1 items-center justify-center bg-bg-subtle p-6">
          <Alert text={lockError} />
        </div>
      )}
      {lock && edition && lock.locked && <SignInCard onSignedIn={() => void readLock()} />}
      {lock && edition && !lock.locked && (
        <>
          <TabBar edition={edition} tab={tab} onTab={setTab} onLock={() => void lockApp()} />
          <main
            id="screen"
            role="tabpanel"
            aria-labelledby={`tab-${tab}`}
            className="flex-1 overflow-y-auto bg-bg-subtle px-6 pt-5 pb-8"
          >
            {tab === "send" && (edition === "client" ? <ClientHome /> : <AdminSendTab />)}
            {tab === "history" && <HistoryTab />}
            {tab === "settings" && (
              <SettingsTab edition={edition} defaultLogin={lock.defaultLogin} onLoginChanged={() => void readLock()} />
            )}
          </main>
        </>
      )}
    </div>
  );
}

function TabBar({ edition, tab, onTab, onLock }: { edition: Edition; tab: Tab; onTab: (tab: Tab) => void; onLock: () => void }) {
  const tabs: Array<{ id: Tab; label: string; icon: LucideIcon }> = [
    { id: "send", label: edition === "client" ? "Home" : "Send files", icon: edition === "client" ? House : Send },
    { id: "history", label: "History", icon: History },
    { id: "settings", label: "Settings", icon: Settings },
  ];

  const onKeyDown = (event: KeyboardEvent) => {
    const index = tabs.findIndex((t) => t.id === tab);
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = tabs[(index + step + tabs.length) % tabs.length];
    onTab(next.id);
    document.getElementById(`tab-${next.id}`)?.focus();
  };

  return (
    <nav className="flex h-14 shrink-0 items-center gap-1 border-b border-divider bg-sidebar px-4">
      <div role="tablist" aria-label="Screens" className="flex flex-1 items-center gap-1" onKeyDown={onKeyDown}>
        {tabs.map(({ id, label, icon: Icon }) => {
          const active = id === tab;
          return (
            <button
              key={id}
              id={`tab-${id}`}
              type="button"
              role="tab"
              aria-selected={active}
              aria-controls="screen"
              tabIndex={active ? 0 : -1}
              onClick={() => onTab(id)}
              className={cx(
                "inline-flex h-9 items-center gap-2 rounded-control px-3.5 font-medium transition-colors",
                active ? "bg-brand-tint text-brand" : "text-text-muted hover:bg-bg-muted hover:text-text",
              )}
            >
              <Icon size={17} aria-hidden="true" />
              {label}
            </button>
          );
        })}
      </div>
      {edition === "admin" && <IconButton label="Lock" icon={Lock} onClick={onLock} />}
    </nav>
  );
}
