// The one way from the page to the native side. Every command and shell
// operation goes through invoke(); events from the program arrive through
// window.__nimbrel_event, which the shell evaluates on its main thread.
// Views import from here and never touch window.webkit themselves, so a test
// can stand in for the whole native side with one fake message handler.

import { parseGivesSource, type SourceReviver } from "./json_source";
import { EXACT_INTEGER_FIELDS, type BatchList, type ConnectionStatus, type FileRow, type SettingsView } from "./model";

export type Args = Record<string, unknown>;
export type EventHandler = (payload: unknown) => void;

interface NativeChannel {
  // Resolves to the JSON text of the result.
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { nimbrel?: NativeChannel } };
    __nimbrel_event?: (name: string, payload: unknown) => void;
  }
}

function channel(): NativeChannel | undefined {
  return window.webkit?.messageHandlers?.nimbrel;
}

// The native side rejects with an Error carrying the command's error text;
// anything else that comes back as a rejection is turned into one so that
// callers can always show `error.message`.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

// Calls a program command ("get_files") or a shell operation
// ("plugin:app|version"). One promise per call: it resolves to the JSON result
// and rejects with an Error whose message is the error text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return call(cmd, args, (text) => JSON.parse(text) as T);
}

// The same, with the reply's JSON text read by `read`.
async function call<T>(cmd: string, args: Args, read: (text: string) => T): Promise<T> {
  const native = channel();
  if (!native) throw new Error("the native channel is not available");
  try {
    // The native side answers with the result's JSON text.
    return read(String(await native.postMessage({ cmd, args })));
  } catch (reason) {
    throw asError(reason);
  }
}

// ---------------------------------------------------------------- exact integers
// A row's LIMS order id and batch row are 64-bit integers; read as JSON
// numbers, those beyond 2^53 would come out altered ("…567" as "…568"). They
// are read as their decimal text (IntegerText) instead, digit for digit.

// The text of an exact field's number: its digits as the reply wrote them.
// A number not written as a plain integer reads as the page shows numbers.
const exactIntegers: SourceReviver = (key, value, context) => {
  if (typeof value !== "number" || !EXACT_INTEGER_FIELDS.includes(key)) return value;
  const source = context?.source;
  return source !== undefined && /^-?\d+$/.test(source) && source !== "-0" ? source : String(value);
};

// Without the source text, the exact fields' integers are quoted in the reply
// text first, so that they parse as strings. The walk goes from string to
// string: outside strings JSON holds no quotation mark, so the next one
// starts the next string, and a string ends at the first quotation mark not
// escaped by an odd run of backslashes. A key's name inside a string value
// (the results text) is thus never taken for a key. (indexOf, not one regular
// expression over the strings: JavaScriptCore takes a hundred times longer
// for that.)
function quoteExactIntegers(text: string): string {
  const integer = /\s*:\s*(-?\d+)(?=\s*[,}])/y;
  let out = "";
  let copied = 0;
  for (let start = text.indexOf('"'); start >= 0; ) {
    let end = text.indexOf('"', start + 1);
    for (let escapes = 1; end >= 0 && escapes % 2 === 1; ) {
      escapes = 0;
      while (text.charCodeAt(end - 1 - escapes) === 92) escapes++;
      if (escapes % 2 === 1) end = text.indexOf('"', end + 1);
    }
    if (end < 0) break; // not JSON: JSON.parse says so
    let next = end + 1;
    if (EXACT_INTEGER_FIELDS.some((key) => end - start === key.length + 1 && text.startsWith(key, start + 1))) {
      integer.lastIndex = next;
      const digits = integer.exec(text)?.[1];
      if (digits !== undefined) {
        next = integer.lastIndex;
        out += `${text.slice(copied, next - digits.length)}"${digits === "-0" ? "0" : digits}"`;
        copied = next;
      }
    }
    start = text.indexOf('"', next);
  }
  return out + text.slice(copied);
}

// Reads a reply's JSON text with the exact fields as IntegerText, by the
// engine's way unless told which (the tests try both).
export function readExact(text: string, sourceGiven = parseGivesSource): unknown {
  return JSON.parse(sourceGiven ? text : quoteExactIntegers(text), exactIntegers);
}

// Listeners per event name. The native side is asked to deliver an event
// when its first handler is added and told to stop when the last one goes, so
// several views can listen to the same event independently.
interface Subscription {
  handlers: Set<EventHandler>;
  // Settles when the native side has answered the listen request.
  ready: Promise<void>;
}
const subscriptions = new Map<string, Subscription>();

function dispatch(name: string, payload: unknown): void {
  const sub = subscriptions.get(name);
  if (!sub) return;
  // A copy: a handler may unlisten itself (or others) while we iterate.
  for (const handler of [...sub.handlers]) {
    try {
      handler(payload);
    } catch (error) {
      // One failing handler must not starve the others; rethrow outside the
      // loop so the page's error reporting still sees it.
      setTimeout(() => {
        throw error;
      });
    }
  }
}

window.__nimbrel_event = dispatch;

// Removes a handler; true when it was the last of its event.
function removeHandler(event: string, handler: EventHandler): boolean {
  const sub = subscriptions.get(event);
  if (!sub || !sub.handlers.delete(handler)) return false;
  if (sub.handlers.size > 0) return false;
  subscriptions.delete(event);
  return true;
}

// Starts delivering `event` to `handler`. The handler is registered before the
// native side is asked, so an event that arrives while the request is in
// flight is not lost, and an unlisten() issued before the promise settles
// still takes effect. Resolves to a function that removes the handler; when
// the native side refuses, the handler is removed and the promise rejects.
export async function listen(event: string, handler: EventHandler): Promise<() => Promise<void>> {
  let sub = subscriptions.get(event);
  if (!sub) {
    sub = { handlers: new Set(), ready: invoke("plugin:event|listen", { event }).then(() => {}) };
    subscriptions.set(event, sub);
  }
  sub.handlers.add(handler);
  try {
    await sub.ready;
  } catch (error) {
    // The native side never started sending, so there is nothing to undo there.
    removeHandler(event, handler);
    throw error;
  }
  return () => unlisten(event, handler);
}

// Stops delivering `event` to `handler`. Never rejects: it runs from view
// clean-up, where a failure could not be shown, and a native side that keeps
// sending an event nobody handles does no harm.
export async function unlisten(event: string, handler: EventHandler): Promise<void> {
  if (!removeHandler(event, handler)) return;
  try {
    await invoke("plugin:event|unlisten", { event });
  } catch {
    // Nothing to do: see above.
  }
}

// The application event that follows every change to the recorded files.
export const FILES_CHANGED = "files-changed";

// ---------------------------------------------------------------- program commands
// Argument keys are the commands' own (lower camel case); every argument is
// required by the program.

export const getSettings = () => invoke<SettingsView>("get_settings");
export const setHubUrl = (hubUrl: string) => invoke<null>("set_hub_url", { hubUrl });
export const setFolders = (folders: string[]) => invoke<null>("set_folders", { folders });
export const setAutostart = (autostart: boolean) => invoke<null>("set_autostart", { autostart });
export const setShowInDock = (showInDock: boolean) => invoke<null>("set_show_in_dock", { showInDock });

export const getFiles = (search: string, batch: string) =>
  call("get_files", { filter: "all", search, batch }, (text) => readExact(text) as FileRow[]);
export const getBatches = () => invoke<BatchList>("get_batches");
export const submitDetected = () => invoke<null>("submit_detected");
export const retryUpload = (sha256: string) => invoke<null>("retry_upload", { sha256 });
export const removeFile = (sha256: string) => invoke<null>("remove_file", { sha256 });
export const clearFiles = () => invoke<null>("clear_files");

export const exportCsv = (dest: string, csv: string) => invoke<null>("export_csv", { dest, csv });
export const logMessage = (level: "info" | "warn" | "error", message: string) =>
  invoke<null>("log_message", { level, message });
export const testNotification = () => invoke<null>("test_notification");

export const setToken = (hubUrl: string, token: string) => invoke<null>("set_token", { hubUrl, token });
export const clearToken = () => invoke<null>("clear_token");
export const connectionStatus = () => invoke<ConnectionStatus>("connection_status");

export const checkForUpdate = () => invoke<string | null>("check_for_update");
export const installUpdate = () => invoke<null>("install_update");
export const exportLogs = (dest: string) => invoke<null>("export_logs", { dest });

// Writes what the user did into the program's log. The log is a record, not
// a feature: a failure to write it is never shown.
export function actionLine(text: string): void {
  logMessage("info", `[ui] ${text}`).catch(() => {});
}

// ---------------------------------------------------------------- shell operations

// The application's version, e.g. "1.5.0".
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// The native folder picker for one folder: its path, or null when cancelled.
export async function pickFolder(): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { directory: true, multiple: false });
  return typeof chosen === "string" ? chosen : null;
}

export interface SaveDialogOptions {
  title: string;
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

// The native save dialog: the chosen path, or null when cancelled.
export async function pickSavePath(options: SaveDialogOptions): Promise<string | null> {
  const chosen = await invoke<string | null>("plugin:dialog|save", { ...options });
  return typeof chosen === "string" ? chosen : null;
}

// The native yes/no warning: true for Yes.
export async function confirmWarning(title: string, message: string): Promise<boolean> {
  return (await invoke<boolean>("plugin:dialog|message", { title, message, kind: "warning", buttons: "YesNo" })) === true;
}

// Shows the file selected in its folder in the file manager.
export const revealItem = (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { paths: [path] });

// Asks whether desktop notifications are permitted and requests permission
// when they are not.
export async function ensureNotificationPermission(): Promise<void> {
  const granted = await invoke<boolean>("plugin:notification|is_permission_granted");
  if (granted !== true) await invoke("plugin:notification|request_permission");
}

export const notify = (title: string, body: string) => invoke<null>("plugin:notification|notify", { title, body });
