// Canned answers for preview mode: the page opened in an ordinary browser,
// outside the desktop shell. Nothing is called there; every command answers at
// once with these samples.
import type { Chosen, Job, LockState, PlaceView, SettingsView, ThisPc } from "./types";

function previewEdition(): "client" | "admin" {
  return new URLSearchParams(window.location.search).get("edition") === "client" ? "client" : "admin";
}

// Preview keeps one flag of its own so that signing in and locking behave as
// they would in the program, also when the lock state is read again later.
let signedIn = false;

const SAMPLE_INCOMING: Job = {
  id: 1,
  incoming: true,
  peerId: 902331810,
  peerName: "Place 2",
  paths: [],
  title: "report.pdf",
  status: "done",
  done: 2_400_000,
  total: 2_400_000,
  bytesPerSecond: 0,
  message: "Received and verified",
  relay: false,
  attempts: 0,
  retryAt: 0,
};

const SAMPLE_OUTGOING: Job = {
  id: 2,
  incoming: false,
  peerId: 118402557,
  peerName: "Place 1",
  paths: ["C:\\update.zip"],
  title: "update.zip",
  status: "transferring",
  done: 72_000_000,
  total: 100_000_000,
  bytesPerSecond: 8_200_000,
  message: "",
  relay: true,
  attempts: 0,
  retryAt: 0,
};

const SAMPLE_SETTINGS: SettingsView = {
  receiveDir: "",
  startWithWindows: true,
  effectiveReceiveDir: "C:\\Users\\you\\Downloads\\Brivel Ruzuror",
};

export const preview = {
  lockState(): LockState {
    const edition = previewEdition();
    return { edition, locked: edition === "admin" && !signedIn, defaultLogin: true };
  },
  signIn(): null {
    signedIn = true;
    return null;
  },
  lock(): null {
    signedIn = false;
    return null;
  },
  loginName(): string {
    return "admin";
  },
  thisPc(): ThisPc {
    return { deviceId: "482 915 376", connectionPassword: "60734215", name: "OFFICE-PC", connected: true };
  },
  listPlaces(): PlaceView[] {
    return [
      { deviceId: "118 402 557", name: "Place 1", online: true, needsPassword: false, canSend: true },
      { deviceId: "902 331 810", name: "Place 2", online: true, needsPassword: false, canSend: true },
      { deviceId: "553 108 274", name: "Place 3", online: false, needsPassword: false, canSend: false },
    ];
  },
  browse(): Chosen[] {
    return [{ path: "C:\\update.zip", name: "update.zip", isFolder: false, size: 104_857_600 }];
  },
  listTransfers(): Job[] {
    return [{ ...SAMPLE_OUTGOING }, { ...SAMPLE_INCOMING }];
  },
  notification(): Job {
    return { ...SAMPLE_INCOMING };
  },
  getSettings(): SettingsView {
    return { ...SAMPLE_SETTINGS };
  },
  setSettings(settings: Partial<SettingsView>): SettingsView {
    return { ...SAMPLE_SETTINGS, ...settings };
  },
};
