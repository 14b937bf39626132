// Records exchanged with the program's commands.

export type Edition = "client" | "admin";

export interface LockState {
  edition: string;
  locked: boolean;
  defaultLogin: boolean;
}

export interface ThisPc {
  /** Three groups of three digits separated by blanks; empty before the first registration. */
  deviceId: string;
  connectionPassword: string;
  name: string;
  connected: boolean;
}

export interface PlaceView {
  deviceId: string;
  name: string;
  /** null while presence is unknown. */
  online: boolean | null;
  needsPassword: boolean;
  canSend: boolean;
}

export interface Saved {
  /** Why the number could not be checked, or null when it was. */
  unchecked: string | null;
}

export interface Chosen {
  path: string;
  name: string;
  isFolder: boolean;
  size: number;
}

export type JobStatus =
  | "queued"
  | "preparing"
  | "connecting"
  | "transferring"
  | "waiting"
  | "done"
  | "failed"
  | "cancelled";

export interface Job {
  id: number;
  incoming: boolean;
  peerId: number;
  peerName: string;
  paths: string[];
  title: string;
  status: JobStatus;
  done: number;
  total: number;
  bytesPerSecond: number;
  message: string;
  relay: boolean;
  attempts: number;
  retryAt: number;
}

export interface TransferRecord {
  peerDeviceId: number;
  peerName: string;
  sent: boolean;
  startedUnixSecs: number;
  durationSecs: number;
  files: string[];
  fileCount: number;
  bytes: number;
  route: string;
  ok: boolean;
  message: string;
  folder: string;
  signatureHex: string;
}

export interface Settings {
  receiveDir: string;
  startWithWindows: boolean;
}

export interface SettingsView extends Settings {
  effectiveReceiveDir: string;
}
