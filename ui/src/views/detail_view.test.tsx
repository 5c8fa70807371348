import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { getFiles } from "../api";
import { fileRow, installFakeProgram } from "../testing/fake_native";
import { flush } from "../testing/flush";
import type { FileRow } from "../model";
import { DetailView } from "./detail_view";
import { qcGeometry } from "./qc_bar";

afterEach(() => {
  cleanup();
  vi.unstubAllEnvs();
  delete window.webkit;
});

function show(row: FileRow, overrides = {}) {
  const program = installFakeProgram(overrides);
  const onClose = vi.fn();
  render(<DetailView row={row} onClose={onClose} />);
  return { program, onClose };
}

const results = (...entries: object[]) => JSON.stringify(entries);
const control = (over: Partial<FileRow> = {}) =>
  fileRow({ sample_name: "QC-1", sample_type: "control", status: "submitted_lims", qc_passed: true, ...over });
const buttons = () => screen.getAllByRole("button").map((b) => b.textContent);

describe("errors and actions", () => {
  it.each([
    ["OFFLINE", "Can't reach the server — will upload when back online."],
    ["GCD_UNREADABLE", "Couldn't read this file — it may be corrupt or not a Shimadzu .gcd export."],
    ["LIMS_AMBIGUOUS_ORDER", "More than one LIMS order matches this sample — cancel or complete the extra order(s), then re-run."],
    ["UPLOAD_ERROR", "Upload error — retrying."],
    [null, "Something went wrong while processing this sample."],
    ["NEW_HUB_CODE", "Something went wrong while processing this sample."],
    ["constructor", "Something went wrong while processing this sample."],
  ])("a failed row with code %j says %j and offers Retry", (code, text) => {
    show(fileRow({ status: "failed", error_code: code, error: "raw hub text" }));
    expect(document.querySelector(".notice-error")?.textContent).toBe(text);
    expect(screen.queryByText("raw hub text")).toBeNull();
    expect(buttons()).toEqual(["← Back", "Retry", "Reveal in Finder", "Remove"]);
  });

  it("shows no error notice and no Retry for a queued row that keeps an error code", () => {
    show(fileRow({ status: "queued", error_code: "OFFLINE" }));
    expect(document.querySelector(".notice-error")).toBeNull();
    expect(buttons()).toEqual(["← Back", "Reveal in Finder", "Remove"]);
  });

  it("retries, reveals and removes by the row's hash and path, logging the file name", async () => {
    const row = fileRow({ sample_name: "S1", filename: "s1.gcd", path: "/data/in/s1.gcd", status: "failed" });
    const { program, onClose } = show(row);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    fireEvent.click(screen.getByRole("button", { name: "Reveal in Finder" }));
    await flush();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await flush();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(program.argsOf("retry_upload")).toEqual([{ sha256: row.sha256 }]);
    expect(program.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/data/in/s1.gcd"] }]);
    expect(program.argsOf("remove_file")).toEqual([{ sha256: row.sha256 }]);
    expect(program.commands()).not.toContain("plugin:dialog|message");
    expect(program.actionLines()).toEqual(["retry: s1.gcd", "reveal: s1.gcd", "remove: s1.gcd"]);
  });

  it("stays open and shows nothing when a removal fails", async () => {
    const { onClose } = show(fileRow(), { remove_file: () => Promise.reject(new Error("database is locked")) });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await flush();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByText("database is locked")).toBeNull();
  });

  it("closes with Back", () => {
    const { program, onClose } = show(fileRow());
    fireEvent.click(screen.getByRole("button", { name: "← Back" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(program.actionLines()).toEqual(["detail: back"]);
  });
});

describe("facts", () => {
  const facts = () => [...document.querySelectorAll(".facts > *")].map((e) => e.textContent);
  const facts2 = () => document.querySelector(".facts2")?.textContent ?? null;
  // The row as the page reads it from the program's get_files reply, where
  // the order id and the batch row are JSON integers.
  async function showFromReply(over: Partial<FileRow>) {
    installFakeProgram({}, { rows: [fileRow(over)] });
    const [row] = await getFiles("", "all");
    render(<DetailView row={row} onClose={vi.fn()} />);
  }

  it.each<[Partial<FileRow>, string[]]>([
    [{ sample_type: "control", lims_order_id: "4711", status: "calculated", qc_passed: true }, ["control", "Order 4711", "Calculated", "QC PASSED"]],
    [{ lims_order_id: "12345678901234567", status: "queued" }, ["sample", "Order 12345678901234567", "Queued"]],
    [{ lims_order_id: "0", status: "queued" }, ["sample", "Order 0", "Queued"]],
    [{ lims_order_id: "-9223372036854775808", status: "queued" }, ["sample", "Order -9223372036854775808", "Queued"]],
    [{ lims_order_id: null, status: "queued" }, ["sample", "Queued"]],
    [{ sample_type: "control", status: "calculated", qc_passed: false }, ["control", "Calculated", "QC FAILED"]],
    [{ sample_type: "control", status: "calculated", qc_passed: null }, ["control", "Calculated", "QC —"]],
    [{ sample_type: "control", status: "failed", qc_passed: false }, ["control", "Failed"]],
    [{ sample_type: "sample", status: "queued", attempts: 2, qc_passed: true }, ["sample", "Queued"]],
    [{ sample_type: null, status: "done_no_lims" }, ["—", "Done (no LIMS)"]],
  ])("%j gives the first line %j", async (over, line) => {
    await showFromReply(over);
    expect(facts()).toEqual(line);
  });

  it.each<[Partial<FileRow>, string | null]>([
    [{ batch_name: "Run1.gcb", batch_row: "4", vial: "12", injection_started_at: "2026-08-12T09:05:00Z", injection_ended_at: "2026-08-12T09:41:00Z" },
      "Batch Run1·Row 4·Vial 12·Injected 2026-08-12 09:05 – 09:41"],
    [{ vial: "3" }, "No batch·Vial 3"],
    [{ batch_name: "B.GCB", batch_row: "0" }, "Batch B·Row 0"],
    [{ batch_name: "B", batch_row: "12345678901234567" }, "Batch B·Row 12345678901234567"],
    [{ batch_name: "B", batch_row: "-3" }, "Batch B·Row -3"],
    [{ injection_ended_at: "2026-08-12T09:41:00Z" }, null],
    [{ batch_row: "5" }, null],
    [{ injection_started_at: "2026-08-12T09:05:00Z" }, "No batch·Injected 2026-08-12 09:05"],
  ])("%j gives the second line %j", async (over, line) => {
    vi.stubEnv("TZ", "UTC");
    await showFromReply(over);
    expect(facts2()).toBe(line);
  });
});

describe("results", () => {
  const table = () =>
    [...document.querySelectorAll(".results-table tr")].map((tr) => [...tr.children].map((c) => c.textContent));

  it.each(["", "[]", "not json", null])("shows %j as no results", (text) => {
    show(fileRow({ results: text }));
    expect(screen.getByText("No results yet.")).toBeTruthy();
    expect(document.querySelector("table")).toBeNull();
  });

  it("writes values as number text with their units and has no QC columns for a plain sample", () => {
    show(fileRow({
      results: results(
        { name: "Total", kind: "group", value: 12 },
        { name: "C16", kind: "acid", value: 3.14159 },
        { name: "C18", kind: "acid", value: 2.5, unit: "mg/L", qc: { low: 1, high: 2, passed: false } },
        { name: "C20", kind: "acid", value: 1.005, unit: "" },
      ),
    }));
    expect(table()).toEqual([
      ["Analyte", "Value"],
      ["Total", "12"],
      ["C16", "3.14"],
      ["C18", "2.50 mg/L"],
      ["C20", "1.00"],
    ]);
    expect([...document.querySelectorAll("tbody tr")].map((tr) => tr.className)).toEqual(["group-row", "", "", ""]);
  });

  it("adds the QC bar and the range with its verdict for a control sample", () => {
    show(control({
      results: results(
        { name: "T", kind: "group", value: 25, qc: { low: 10, high: 20, passed: false } },
        { name: "P", kind: "acid", value: 0.5, qc: { low: 0.25, high: 1.5, passed: true } },
        { name: "Q", kind: "acid", value: 7 },
      ),
    }));
    expect(table()).toEqual([
      ["Analyte", "Value", "In range", "Range"],
      ["T", "25", "", "10–20 ✗"],
      ["P", "0.50", "", "0.25–1.5 ✓"],
      ["Q", "7", "", ""],
    ]);
    const bars = [...document.querySelectorAll<HTMLElement>(".qc-bar")];
    expect(bars.map((b) => b.title)).toEqual(["range 10–20, measured 25", "range 0.25–1.5, measured 0.5"]);
    const mark = (b: HTMLElement) => b.querySelector<HTMLElement>(".qc-mark")!;
    expect(mark(bars[0]).style.left).toBe("100%");
    expect(mark(bars[0]).classList.contains("qc-fail")).toBe(true);
    expect(mark(bars[1]).classList.contains("qc-pass")).toBe(true);
    expect(document.querySelector(".range-fail")?.textContent).toBe("10–20 ✗");
  });
});

describe("qcGeometry", () => {
  it.each([
    // low, high, value -> band left, band width, mark
    [10, 20, 25, 0, 66.667, 100],
    [10, 20, 15, 0, 100, 50],
    [10, 20, 5, 33.333, 66.667, 0],
    [5, 5, 5, 0, 1, 0],
    [5, 5, 7, 0, 1, 100],
    [0, 100, 100, 0, 100, 100],
  ])("low %d, high %d, value %d: band at %d%% over %d%%, mark at %d%%", (low, high, value, left, width, mark) => {
    const g = qcGeometry(low, high, value);
    expect(g.bandLeft).toBeCloseTo(left, 2);
    expect(g.bandWidth).toBeCloseTo(width, 2);
    expect(g.mark).toBeCloseTo(mark, 2);
  });
});
