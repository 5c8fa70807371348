// JSON.parse's source text access: a reviver that is handed each value's
// text as the JSON wrote it. WebKitGTK's JavaScriptCore, the page's engine,
// has it; older engines (Node 20 without a flag) do not. No DOM here: the
// test configuration (vite.config.ts) asks the same question of Node.

export type SourceReviver = (this: unknown, key: string, value: unknown, context?: { source?: string }) => unknown;

// Whether this engine hands a reviver the source text.
export const parseGivesSource: boolean = (() => {
  let given = false;
  JSON.parse("0", ((_key, value, context) => {
    given = typeof context?.source === "string";
    return value;
  }) as SourceReviver);
  return given;
})();
