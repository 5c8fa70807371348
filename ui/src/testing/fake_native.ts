import { EXACT_INTEGER_FIELDS, type BatchList, type ConnectionStatus, type FileRow, type SettingsView } from "../model";

// A stand-in for the program behind window.webkit.messageHandlers.nimbrel:
// records every call and answers from per-command functions, the way the
// shell answers with the command's JSON result or rejects with its error.

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answer = (args: Record<string, unknown>) => unknown;

// An answer given as the reply's JSON text exactly, instead of a value to
// be written as JSON.
export class ReplyText {
  constructor(readonly text: string) {}
}

export interface FakeNative {
  calls: NativeCall[];
  // The commands called, in order.
  commands(): string[];
}

export function installFakeNative(answers: Record<string, Answer>): FakeNative {
  const calls: NativeCall[] = [];
  window.webkit = {
    messageHandlers: {
      nimbrel: {
        postMessage(message) {
          calls.push(message);
          const answer = answers[message.cmd];
          if (!answer) return Promise.reject(new Error(`unknown command: ${message.cmd}`));
          try {
            // Answered as the shell does: the result's JSON text.
            return Promise.resolve(answer(message.args)).then((value) =>
              value instanceof ReplyText ? value.text : JSON.stringify(value ?? null),
            );
          } catch (error) {
            return Promise.reject(error);
          }
        },
      },
    },
  };
  return { calls, commands: () => calls.map((c) => c.cmd) };
}

// A promise with its resolve and reject exposed, to hold a native answer back.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Delivers an application event the way the shell does.
export function emitFromNative(name: string, payload: unknown = null): void {
  window.__nimbrel_event?.(name, payload);
}

// ---------------------------------------------------------------- the whole program

// What the fake program answers from; tests change it between calls.
export interface ProgramState {
  rows: FileRow[];
  batches: BatchList;
  connection: ConnectionStatus;
  settings: SettingsView;
  update: string | null;
}

export interface FakeProgram extends FakeNative {
  state: ProgramState;
  // The arguments of every call of one command, in order.
  argsOf(cmd: string): Record<string, unknown>[];
  // The texts after "[ui] " of the action lines the page wrote.
  actionLines(): string[];
}

// Rows written as the program writes them: the fields the page holds as
// IntegerText are JSON integers, digit for digit.
export function rowsReply(rows: readonly FileRow[]): ReplyText {
  const member = ([key, value]: [string, unknown]) =>
    `${JSON.stringify(key)}:${
      EXACT_INTEGER_FIELDS.includes(key) && typeof value === "string" && /^-?\d+$/.test(value)
        ? value
        : JSON.stringify(value ?? null)
    }`;
  return new ReplyText(`[${rows.map((row) => `{${Object.entries(row).map(member).join(",")}}`).join(",")}]`);
}

let shaCounter = 0;
// A recorded file with the fields a test does not care about filled in.
export function fileRow(over: Partial<FileRow> = {}): FileRow {
  shaCounter += 1;
  const filename = over.filename ?? `file-${shaCounter}.gcd`;
  return {
    sha256: `sha-${shaCounter}`,
    path: `/data/in/${filename}`,
    filename,
    status: "queued",
    sample_name: null,
    sample_type: "sample",
    attempts: 0,
    ...over,
  };
}

// A native side that answers every command and shell operation the page
// uses, the way the program does, from `state`; `overrides` replace single
// answers (to fail, to hold back with deferred(), or to reply otherwise).
export function installFakeProgram(
  overrides: Record<string, Answer> = {},
  state: Partial<ProgramState> = {},
): FakeProgram {
  const s: ProgramState = {
    rows: [],
    batches: { batches: [], has_batchless: false },
    connection: { state: "connected", detail: "https://hub.example", access: "rw" },
    settings: { hub_url: "", folders: [], has_token: false, show_in_dock: true, autostart: true },
    update: null,
    ...state,
  };
  const ok = () => null;
  const answers: Record<string, Answer> = {
    get_settings: () => structuredClone(s.settings),
    set_hub_url: ok,
    set_folders: ok,
    set_autostart: ok,
    set_show_in_dock: ok,
    get_files: () => rowsReply(s.rows),
    get_batches: () => structuredClone(s.batches),
    submit_detected: ok,
    retry_upload: ok,
    remove_file: ok,
    clear_files: ok,
    export_csv: ok,
    log_message: ok,
    test_notification: ok,
    set_token: ok,
    clear_token: ok,
    connection_status: () => structuredClone(s.connection),
    check_for_update: () => s.update,
    install_update: ok,
    export_logs: ok,
    "plugin:app|version": () => "1.5.0",
    "plugin:event|listen": () => 1,
    "plugin:event|unlisten": ok,
    "plugin:dialog|open": ok,
    "plugin:dialog|save": ok,
    "plugin:dialog|message": () => false,
    "plugin:opener|reveal_item_in_dir": ok,
    "plugin:notification|is_permission_granted": () => true,
    "plugin:notification|request_permission": () => "granted",
    "plugin:notification|notify": ok,
    ...overrides,
  };
  const native = installFakeNative(answers);
  const argsOf = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return {
    ...native,
    state: s,
    argsOf,
    actionLines: () =>
      argsOf("log_message")
        .map((a) => String(a.message))
        .filter((m) => m.startsWith("[ui] "))
        .map((m) => m.slice(5)),
  };
}

// A rejection the way the program words an unknown command.
export function notFound(cmd: string): Answer {
  return () => {
    throw new Error(`command ${cmd} not found`);
  };
}
