// A stand-in for the program behind window.webkit.messageHandlers.nimbrel:
// records every call and answers from per-command functions, the way the
// shell answers with the command's JSON result or rejects with its error.

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answer = (args: Record<string, unknown>) => unknown;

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
            return Promise.resolve(answer(message.args));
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
