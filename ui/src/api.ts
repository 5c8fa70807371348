// The one way from the page to the native side. Every command and shell
// operation goes through invoke(); events from the program arrive through
// window.__nimbrel_event, which the shell evaluates on its main thread.
// Views import from here and never touch window.webkit themselves, so a test
// can stand in for the whole native side with one fake message handler.

export type Args = Record<string, unknown>;
export type EventHandler = (payload: unknown) => void;

interface NativeChannel {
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
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const native = channel();
  if (!native) throw new Error("the native channel is not available");
  try {
    return (await native.postMessage({ cmd, args })) as T;
  } catch (reason) {
    throw asError(reason);
  }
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

// The application's version, e.g. "1.5.0".
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// The application event that follows every change to the recorded files.
export const FILES_CHANGED = "files-changed";
