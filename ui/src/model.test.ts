import { describe, expect, it } from "vitest";
import { applyGroups, badgeTone, groupOf, parseResults, statusLabel, type FileRow, type GroupKey } from "./model";

const row = (status: string): FileRow => ({ sha256: status, path: "", filename: status, status });
const statuses = [
  "detected", "queued", "uploading", "uploaded", "calculating", "calculated", "submitting_lims",
  "submitted_lims", "done_no_lims", "failed", "duplicate", "mystery",
];
const rows = statuses.map(row);

describe("status groups", () => {
  it.each<[GroupKey[], string[]]>([
    [["in_progress", "failed", "done"], statuses],
    [["in_progress"], statuses.slice(0, 7)],
    [["failed"], ["failed"]],
    [["done"], ["submitted_lims", "done_no_lims"]],
    [["failed", "done"], ["submitted_lims", "done_no_lims", "failed"]],
    [[], []],
  ])("applied %j shows %j in reply order", (applied, shown) => {
    expect(applyGroups(rows, new Set(applied)).map((r) => r.status)).toEqual(shown);
  });

  it("puts duplicate and unknown statuses in no group", () => {
    expect(groupOf("duplicate")).toBeUndefined();
    expect(groupOf("mystery")).toBeUndefined();
  });
});

describe("status words", () => {
  it.each([
    ["submitting_lims", "Submitting to LIMS", "blue"],
    ["submitted_lims", "Submitted to LIMS", "green"],
    ["done_no_lims", "Done (no LIMS)", "green"],
    ["failed", "Failed", "red"],
    ["queued", "Queued", "grey"],
    ["duplicate", "Duplicate", "grey"],
    ["toString", "toString", "grey"],
    ["weird_state", "weird_state", "grey"],
  ])("%s is labelled %j on a %s badge", (status, label, tone) => {
    expect(statusLabel(status)).toBe(label);
    expect(badgeTone(status)).toBe(tone);
  });
});

describe("parseResults", () => {
  it.each([
    [undefined, 0],
    [null, 0],
    ["", 0],
    ["[]", 0],
    ["not json", 0],
    ['{"name":"T"}', 0],
    ['[{"name":"T","kind":"acid","value":1}, 3]', 1],
  ])("%j holds %i entries", (text, count) => {
    expect(parseResults(text)).toHaveLength(count);
  });
});
