import { expect, it } from "vitest";
import { batchDisplayName } from "./batch";

it.each([
  ["Run1.gcb", "Run1"],
  ["B1.GCB", "B1"],
  ["Run 12.GcB", "Run 12"],
  ["plain", "plain"],
  [".gcb", ""],
  ["a.gcb.gcb", "a.gcb"],
  ["a.gcb ", "a.gcb "],
  ["a.gcbx", "a.gcbx"],
  ["agcb", "agcb"],
  ["", ""],
  [null, ""],
  [undefined, ""],
])("%j shows as %j", (name, shown) => {
  expect(batchDisplayName(name)).toBe(shown);
});
