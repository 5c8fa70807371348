import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, emitFromNative, installFakeNative } from "./testing/fake_native";

// The module keeps its listeners in module state: load a fresh copy per test.
let api: typeof import("./api");
beforeEach(async () => {
  vi.resetModules();
  api = await import("./api");
});
afterEach(() => {
  delete window.webkit;
  vi.useRealTimers();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("invoke", () => {
  it("posts the command with its arguments and resolves to the result", async () => {
    const native = installFakeNative({ get_files: (args) => [{ args }], "plugin:app|version": () => "1.5.0" });
    await expect(api.invoke("get_files", { filter: "all", search: "x" })).resolves.toEqual([
      { args: { filter: "all", search: "x" } },
    ]);
    await expect(api.appVersion()).resolves.toBe("1.5.0");
    expect(native.calls).toEqual([
      { cmd: "get_files", args: { filter: "all", search: "x" } },
      { cmd: "plugin:app|version", args: {} },
    ]);
  });

  // The shell answers with the result's JSON text, which the page parses.
  it.each([
    { text: '{"rows":[1,"x",null]}', value: { rows: [1, "x", null] } },
    { text: '"1.5.0"', value: "1.5.0" },
    { text: "null", value: null },
  ])("parses the native answer $text", async ({ text, value }) => {
    window.webkit = { messageHandlers: { nimbrel: { postMessage: () => Promise.resolve(text) } } };
    await expect(api.invoke("get_files")).resolves.toEqual(value);
  });

  const failures: { name: string; reject: () => unknown; message: string }[] = [
    { name: "an Error", reject: () => new Error("Invalid token"), message: "Invalid token" },
    { name: "a bare string", reject: () => "No logs to export yet.", message: "No logs to export yet." },
    { name: "another value", reject: () => 42, message: "42" },
  ];
  it.each(failures)("rejects with an Error carrying the text when the native side rejects with $name", async (c) => {
    window.webkit = { messageHandlers: { nimbrel: { postMessage: () => Promise.reject(c.reject()) } } };
    const error = await api.invoke("set_token", { token: "t" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(c.message);
  });

  it("rejects when the page runs without the native channel", async () => {
    await expect(api.invoke("get_settings")).rejects.toThrow(/not available/);
  });
});

describe("exact integers of a reply", () => {
  // The key names inside strings: string values holding them (after escaped
  // quotes and backslashes, and the results text with an order id of its
  // own), and a key that ends in one after an escaped quote.
  const decoys = {
    results: '[{"lims_order_id":12345678901234567,"name":"C16"}]',
    sample_name: "batch_row",
    vial: 'a\\"\\',
    filename: '\\"lims_order_id\\":1',
    'note "batch_row': 7,
  };
  const cases: { name: string; text: string; value: unknown }[] = [
    {
      name: "beyond 2^53",
      text: '[{"lims_order_id":12345678901234567,"batch_row":9007199254740993,"attempts":3}]',
      value: [{ lims_order_id: "12345678901234567", batch_row: "9007199254740993", attempts: 3 }],
    },
    {
      name: "the 64-bit extremes",
      text: '[{"lims_order_id":-9223372036854775808,"batch_row":9223372036854775807}]',
      value: [{ lims_order_id: "-9223372036854775808", batch_row: "9223372036854775807" }],
    },
    {
      name: "small, zero, negative zero and absent",
      text: '[{"lims_order_id":0,"batch_row":-0},{"lims_order_id":null,"batch_row":4},{"lims_order_id":-12}]',
      value: [{ lims_order_id: "0", batch_row: "0" }, { lims_order_id: null, batch_row: "4" }, { lims_order_id: "-12" }],
    },
    {
      name: "key names inside strings",
      text: `[{${JSON.stringify(decoys).slice(1, -1)},"batch_row":12345678901234567}]`,
      value: [{ ...decoys, batch_row: "12345678901234567" }],
    },
    {
      name: "blanks around keys and values",
      text: '[ { "lims_order_id" : 12345678901234567 ,\n "batch_row" :\t-7 } ]',
      value: [{ lims_order_id: "12345678901234567", batch_row: "-7" }],
    },
    {
      // Not what the program writes: read as the page shows numbers.
      name: "numbers that are not plain integers, and text",
      text: '[{"lims_order_id":1e3,"batch_row":1.5},{"lims_order_id":"ORD-7"}]',
      value: [{ lims_order_id: "1000", batch_row: "1.5" }, { lims_order_id: "ORD-7" }],
    },
  ];

  describe.each([
    { way: "with the source text the engine hands the reviver", sourceGiven: true },
    { way: "from the reply text", sourceGiven: false },
  ])("$way", ({ sourceGiven }) => {
    it.each(cases)("reads $name digit for digit", ({ text, value }) => {
      expect(api.readExact(text, sourceGiven)).toEqual(value);
    });
  });

  it("gives get_files rows with their order id and batch row as the program wrote them", async () => {
    window.webkit = {
      messageHandlers: {
        nimbrel: { postMessage: () => Promise.resolve('[{"sha256":"a","lims_order_id":12345678901234567,"batch_row":0}]') },
      },
    };
    await expect(api.getFiles("", "all")).resolves.toEqual([{ sha256: "a", lims_order_id: "12345678901234567", batch_row: "0" }]);
  });
});

describe("events", () => {
  it("asks the native side once per event and dispatches payloads to every handler of that event only", async () => {
    const native = installFakeNative({ "plugin:event|listen": () => null });
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    await api.listen("files-changed", a);
    await api.listen("files-changed", b);
    await api.listen("something-else", other);
    expect(native.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: "files-changed" } },
      { cmd: "plugin:event|listen", args: { event: "something-else" } },
    ]);

    emitFromNative("files-changed", { n: 1 });
    emitFromNative("unknown-event", 2);
    expect(a.mock.calls).toEqual([[{ n: 1 }]]);
    expect(b.mock.calls).toEqual([[{ n: 1 }]]);
    expect(other).not.toHaveBeenCalled();
  });

  it("tells the native side to stop only when the last handler of an event goes", async () => {
    const native = installFakeNative({ "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await api.listen("files-changed", a);
    await api.listen("files-changed", b);

    await stopA();
    expect(native.commands()).not.toContain("plugin:event|unlisten");
    emitFromNative("files-changed");
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);

    await api.unlisten("files-changed", b);
    await api.unlisten("files-changed", b); // a second removal is a no-op
    expect(native.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "files-changed" } },
    ]);
    emitFromNative("files-changed");
    expect(b).toHaveBeenCalledTimes(1);

    // Listening again after everything was removed asks the native side anew.
    await api.listen("files-changed", a);
    expect(native.commands().filter((c) => c === "plugin:event|listen")).toHaveLength(2);
  });

  it("delivers events that arrive while the listen request is in flight, and honours an early unlisten", async () => {
    const pending = deferred();
    const native = installFakeNative({ "plugin:event|listen": () => pending.promise, "plugin:event|unlisten": () => null });
    const handler = vi.fn();
    const listening = api.listen("files-changed", handler);
    emitFromNative("files-changed", "early");
    expect(handler).toHaveBeenCalledWith("early");

    await api.unlisten("files-changed", handler);
    pending.resolve(null);
    await listening;
    emitFromNative("files-changed", "late");
    expect(handler).toHaveBeenCalledTimes(1);
    expect(native.commands()).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("drops the handler when the native side refuses to listen, without an unlisten", async () => {
    const native = installFakeNative({ "plugin:event|listen": () => Promise.reject(new Error("not allowed")) });
    const a = vi.fn();
    const b = vi.fn();
    const results = await Promise.allSettled([api.listen("files-changed", a), api.listen("files-changed", b)]);
    expect(results.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    expect((results[0] as PromiseRejectedResult).reason.message).toBe("not allowed");
    emitFromNative("files-changed");
    expect(a).not.toHaveBeenCalled();
    expect(b).not.toHaveBeenCalled();
    expect(native.commands()).toEqual(["plugin:event|listen"]);

    await api.listen("files-changed", a).catch(() => {});
    expect(native.commands()).toEqual(["plugin:event|listen", "plugin:event|listen"]);
  });

  it("keeps dispatching after a handler throws and reports the error outside the dispatch", async () => {
    installFakeNative({ "plugin:event|listen": () => null });
    const after = vi.fn();
    await api.listen("files-changed", () => {
      throw new Error("boom");
    });
    await api.listen("files-changed", after);
    vi.useFakeTimers();
    expect(() => emitFromNative("files-changed", 7)).not.toThrow();
    expect(after).toHaveBeenCalledWith(7);
    expect(() => vi.runAllTimers()).toThrow("boom");
  });

  it("lets a handler remove itself while an event is being dispatched", async () => {
    installFakeNative({ "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    const second = vi.fn();
    const once = vi.fn(() => void api.unlisten("files-changed", once));
    await api.listen("files-changed", once);
    await api.listen("files-changed", second);
    emitFromNative("files-changed");
    emitFromNative("files-changed");
    await settle();
    expect(once).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
  });
});
