import { afterEach, expect, it } from "vitest";
import { buildCsv } from "./csv";
import { exportSamples } from "./csv_export";
import { fileRow, installFakeProgram, type Answer } from "./testing/fake_native";

afterEach(() => {
  delete window.webkit;
});

const rows = [fileRow({ sample_name: "S1", results: JSON.stringify([{ name: "P", kind: "acid", value: 1 }]) }), fileRow({ sample_name: "S2" })];
const when = new Date(2026, 7, 12, 9, 5, 59);

it("asks where, writes the built text there and reveals it", async () => {
  const program = installFakeProgram({ "plugin:dialog|save": () => "/home/u/out.csv" });
  await exportSamples(rows, when);
  expect(program.argsOf("plugin:dialog|save")).toEqual([
    { title: "Export samples", defaultPath: "nimbrel-samples-20260812-0905.csv", filters: [{ name: "CSV", extensions: ["csv"] }] },
  ]);
  expect(program.argsOf("export_csv")).toEqual([{ dest: "/home/u/out.csv", csv: buildCsv(rows) }]);
  expect(program.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/home/u/out.csv"] }]);
  expect(program.actionLines()).toEqual(["export csv: 2 selected"]);
});

it("stops silently when no file is chosen", async () => {
  const program = installFakeProgram({ "plugin:dialog|save": () => null });
  await exportSamples(rows, when);
  expect(program.commands()).not.toContain("export_csv");
  expect(program.actionLines()).toEqual(["export csv: 2 selected"]);
});

it.each<[string, Record<string, Answer>, string, number]>([
  ["the dialog", { "plugin:dialog|save": () => Promise.reject(new Error("dialog gone")) }, "dialog gone", 0],
  ["the write", { "plugin:dialog|save": () => "/x/out.csv", export_csv: () => Promise.reject(new Error("No such file or directory (os error 2)")) }, "No such file or directory (os error 2)", 1],
  ["the reveal", { "plugin:dialog|save": () => "/x/out.csv", "plugin:opener|reveal_item_in_dir": () => Promise.reject(new Error("no file manager")) }, "no file manager", 1],
])("logs a failure of %s as an action line only", async (_, overrides, error, writes) => {
  const program = installFakeProgram(overrides);
  await exportSamples(rows, when);
  expect(program.argsOf("export_csv")).toHaveLength(writes);
  expect(program.actionLines()).toEqual(["export csv: 2 selected", `export csv failed: ${error}`]);
});
