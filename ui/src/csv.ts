// The sample export's text: transposed, one line per field and one column
// per sample, so a selection reads like a results sheet with the analytes
// down the side. The page builds it whole; the program only writes it.

import { batchDisplayName } from "./format/batch";
import { numberText } from "./format/number";
import { localIsoTime } from "./format/time";
import { displayName, isControl, parseResults, type FileRow, type ResultEntry } from "./model";

// A cell with a double quote, a comma or a line feed goes between double
// quotes with inner quotes doubled. A carriage return alone does not need
// quoting for the readers we write for, and is left bare.
export function csvCell(text: string): string {
  return /[",\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

function valueText(value: unknown): string {
  if (typeof value === "number") return numberText(value);
  // Values are expected to be numbers; stored text is written as it is.
  return typeof value === "string" ? value : "";
}

const present = (v: string | number | null | undefined) => (v === null || v === undefined ? "" : String(v));

// The CSV text for the selected rows, in the order given (the list's order).
export function buildCsv(rows: readonly FileRow[]): string {
  const samples = rows.map((row) => {
    const results = parseResults(row.results);
    const byName = new Map<string, ResultEntry>();
    for (const entry of results) byName.set(entry.name, entry); // the later of two equal names counts
    return { row, results, byName, control: isControl(row) };
  });

  const lines: string[][] = [];
  const line = (label: string, cell: (s: (typeof samples)[number]) => string) =>
    lines.push([label, ...samples.map(cell)]);

  line("Sample ID", (s) => displayName(s.row));
  line("Sample start timestamp", (s) => localIsoTime(s.row.injection_started_at));
  line("Sample end timestamp", (s) => localIsoTime(s.row.injection_ended_at));
  line("Batch name", (s) => batchDisplayName(s.row.batch_name));
  line("Sample row ID", (s) => present(s.row.batch_row));
  line("Vial number", (s) => present(s.row.vial));
  line("QC status", (s) =>
    s.control && typeof s.row.qc_passed === "boolean" ? (s.row.qc_passed ? "QC PASSED" : "QC FAILED") : "",
  );

  // The result lines follow the first selected sample that has any results.
  const template = samples.find((s) => s.results.length > 0)?.results ?? [];
  const qcOf = (s: (typeof samples)[number], name: string) => (s.control ? s.byName.get(name)?.qc : undefined);
  for (const group of template.filter((e) => e.kind !== "acid")) {
    const G = group.name;
    line(G, (s) => valueText(s.byName.get(G)?.value));
    line(`${G} | Low limit`, (s) => valueText(qcOf(s, G)?.low));
    line(`${G} | High limit`, (s) => valueText(qcOf(s, G)?.high));
    line(`${G} | QC check`, (s) => {
      const qc = qcOf(s, G);
      return qc ? (qc.passed === true ? "OK" : "OUT") : "";
    });
  }
  for (const acid of template.filter((e) => e.kind === "acid")) {
    line(acid.name, (s) => (s.control ? "" : valueText(s.byName.get(acid.name)?.value)));
  }

  return lines.map((cells) => cells.map(csvCell).join(",") + "\n").join("");
}
