import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildCsv, csvCell } from "./csv";
import type { FileRow } from "./model";

beforeEach(() => {
  vi.stubEnv("TZ", "Europe/Berlin");
});
afterEach(() => {
  vi.unstubAllEnvs();
});

function sample(over: Partial<FileRow>): FileRow {
  return { sha256: over.sample_name ?? "x", path: "/in/x.gcd", filename: "x.gcd", status: "submitted_lims", ...over };
}

// The two samples of the worked example: a control S1 and a plain sample S2.
const workedExample: FileRow[] = [
  sample({
    sample_name: "S1",
    sample_type: "control",
    qc_passed: true,
    batch_name: "Run1.gcb",
    batch_row: "4",
    injection_started_at: "2026-08-12T07:05:00Z",
    injection_ended_at: "2026-08-12T07:41:30Z",
    results: JSON.stringify([
      { name: "T", kind: "group", value: 10, qc: { low: 8, high: 12, passed: true } },
      { name: "P", kind: "acid", value: 1.234 },
    ]),
  }),
  sample({
    sample_name: "S2",
    sample_type: "sample",
    batch_name: "Run1.gcb",
    injection_started_at: "2026-08-12T09:10:00+02:00",
    injection_ended_at: "2026-08-12T09:50:00+02:00",
    results: JSON.stringify([
      { name: "T", kind: "group", value: 9.5, unit: "%" },
      { name: "P", kind: "acid", value: 2 },
    ]),
  }),
];

describe("csvCell", () => {
  it.each([
    ["plain", "plain"],
    ["", ""],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["two\nlines", '"two\nlines"'],
    ["only\rreturn", "only\rreturn"],
    ["crlf\r\n", '"crlf\r\n"'],
    ["—µ", "—µ"],
  ])("%j is written %j", (text, cell) => {
    expect(csvCell(text)).toBe(cell);
  });
});

describe("buildCsv", () => {
  it("writes the worked example byte for byte", () => {
    expect(buildCsv(workedExample)).toBe(
      [
        "Sample ID,S1,S2",
        "Sample start timestamp,2026-08-12T09:05:00+02:00,2026-08-12T09:10:00+02:00",
        "Sample end timestamp,2026-08-12T09:41:30+02:00,2026-08-12T09:50:00+02:00",
        "Batch name,Run1,Run1",
        "Sample row ID,4,",
        "Vial number,,",
        "QC status,QC PASSED,",
        "T,10,9.50",
        "T | Low limit,8,",
        "T | High limit,12,",
        "T | QC check,OK,",
        "P,,2",
        "",
      ].join("\n"),
    );
  });

  it("writes the seven fixed lines when no selected sample has results", () => {
    const text = buildCsv([
      sample({ sample_name: "", filename: "a.gcd", results: "not json", batch_row: "0", vial: "12" }),
      sample({ sample_name: "B", results: "[]", sample_type: "control", qc_passed: false }),
      sample({ sample_name: "C", batch_row: "-9223372036854775808" }),
    ]);
    expect(text).toBe(
      "Sample ID,a.gcd,B,C\n" +
        "Sample start timestamp,,,\n" +
        "Sample end timestamp,,,\n" +
        "Batch name,,,\n" +
        "Sample row ID,0,,-9223372036854775808\n" +
        "Vial number,12,,\n" +
        "QC status,,QC FAILED,\n",
    );
  });

  it("takes the result lines from the next sample with results, in that sample's order", () => {
    const text = buildCsv([
      sample({ sample_name: "none", results: "" }),
      sample({
        sample_name: "has",
        results: JSON.stringify([
          { name: "A2", kind: "acid", value: 0.1 },
          { name: "G", kind: "sum", value: 3 },
          { name: "A1", kind: "acid", value: 0.125 },
        ]),
      }),
      sample({
        sample_name: "other",
        results: JSON.stringify([
          { name: "A1", kind: "acid", value: 1 },
          { name: "A1", kind: "acid", value: 7 },
          { name: "Extra", kind: "acid", value: 5 },
        ]),
      }),
    ]);
    expect(text.split("\n").slice(7)).toEqual([
      "G,,3,",
      "G | Low limit,,,",
      "G | High limit,,,",
      "G | QC check,,,",
      "A2,,0.10,",
      "A1,,0.13,7",
      "",
    ]);
  });

  it("leaves a control sample's acids and a plain sample's limits empty", () => {
    const results = JSON.stringify([
      { name: "G", kind: "group", value: 3, qc: { low: 1, high: 2.5, passed: false } },
      { name: "A", kind: "acid", value: 4 },
    ]);
    const text = buildCsv([
      sample({ sample_name: "ctl", sample_type: "control", results }),
      sample({ sample_name: "plain", sample_type: "sample", qc_passed: true, results }),
    ]);
    expect(text.split("\n").slice(6)).toEqual([
      "QC status,,",
      "G,3,3",
      "G | Low limit,1,",
      "G | High limit,2.50,",
      "G | QC check,OUT,",
      "A,,4",
      "",
    ]);
  });

  it("quotes names and labels that need it, and ends every line with a bare line feed", () => {
    const text = buildCsv([
      sample({
        sample_name: "a,b",
        batch_name: 'say "x".GCB',
        vial: "v\r1",
        results: JSON.stringify([{ name: "Sum, total", kind: "group", value: 1 }]),
      }),
    ]);
    const lines = text.split("\n");
    expect(lines[0]).toBe('Sample ID,"a,b"');
    expect(lines[3]).toBe('Batch name,"say ""x"""');
    expect(lines[5]).toBe("Vial number,v\r1");
    expect(lines[7]).toBe('"Sum, total",1');
    expect(lines[8]).toBe('"Sum, total | Low limit",');
    expect(text.endsWith("\n")).toBe(true);
    expect(lines.filter((l) => l.endsWith("\r"))).toEqual([]);
  });
});
