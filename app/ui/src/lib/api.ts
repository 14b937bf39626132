// Every command of the program goes through `call`: inside the desktop shell it
// is sent over the bridge; in preview mode the preview answer is returned at
// once and nothing is called.
import { inShell, loadCore } from "../shell/bridge";
import { preview } from "./preview";
import type {
  Chosen,
  Job,
  LockState,
  PlaceView,
  Saved,
  Settings,
  SettingsView,
  ThisPc,
  TransferRecord,
} from "./types";

type Args = Record<string, unknown>;

export async function call<T>(cmd: string, args: Args, previewAnswer: () => T): Promise<T> {
  if (!inShell()) return previewAnswer();
  const { invoke } = await loadCore();
  return invoke<T>(cmd, args);
}

export const api = {
  lockState: () => call<LockState>("lock_state", {}, preview.lockState),
  signIn: (username: string, password: string) =>
    call<null>("sign_in", { username, password }, preview.signIn),
  lock: () => call<null>("lock", {}, preview.lock),
  loginName: () => call<string>("login_name", {}, preview.loginName),
  changeLogin: (currentPassword: string, username: string, newPassword: string) =>
    call<null>("change_login", { currentPassword, username, newPassword }, () => null),

  thisPc: () => call<ThisPc>("this_pc", {}, preview.thisPc),
  newConnectionPassword: () => call<null>("new_connection_password", {}, () => null),
  setConnectionPassword: (password: string) =>
    call<null>("set_connection_password", { password }, () => null),

  listPlaces: () => call<PlaceView[]>("list_places", {}, preview.listPlaces),
  savePlace: (previousId: string | null, deviceId: string, name: string, password: string) =>
    call<Saved>("save_place", { previousId, deviceId, name, password }, () => ({ unchecked: null })),
  removePlace: (deviceId: string) => call<null>("remove_place", { deviceId }, () => null),
  clientPin: (deviceId: string) => call<string | null>("client_pin", { deviceId }, () => null),
  allowSending: (deviceId: string) => call<string>("allow_sending", { deviceId }, () => "31862604"),
  stopSending: (deviceId: string) => call<null>("stop_sending", { deviceId }, () => null),

  describePaths: (paths: string[]) => call<Chosen[]>("describe_paths", { paths }, () => []),
  browse: (folders: boolean) => call<Chosen[]>("browse", { folders }, preview.browse),
  browseReceiveFolder: () => call<string | null>("browse_receive_folder", {}, () => null),

  send: (placeIds: string[], paths: string[]) => call<null>("send", { placeIds, paths }, () => null),
  listTransfers: () => call<Job[]>("list_transfers", {}, preview.listTransfers),
  cancelTransfer: (id: number) => call<null>("cancel_transfer", { id }, () => null),
  retryTransfer: (id: number) => call<null>("retry_transfer", { id }, () => null),
  clearFinished: () => call<null>("clear_finished", {}, () => null),
  notification: (id: number) => call<Job | null>("notification", { id }, preview.notification),
  openReceiveFolder: () => call<null>("open_receive_folder", {}, () => null),

  history: () => call<TransferRecord[]>("history", {}, () => []),
  getSettings: () => call<SettingsView>("get_settings", {}, preview.getSettings),
  setSettings: (settings: Settings) =>
    call<SettingsView>("set_settings", { settings }, () => preview.setSettings(settings)),
};
