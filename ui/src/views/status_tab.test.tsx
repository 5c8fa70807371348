import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { emitFromNative, fileRow, installFakeProgram, type ProgramState } from "../testing/fake_native";
import { advance, flush } from "../testing/flush";
import { buildCsv } from "../csv";
import type { FileRow } from "../model";
import { StatusTab } from "./status_tab";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

async function show(state: Partial<ProgramState> = {}, overrides = {}) {
  const program = installFakeProgram(overrides, state);
  const onOpenSettings = vi.fn();
  render(<StatusTab onOpenSettings={onOpenSettings} />);
  await flush();
  return { program, onOpenSettings };
}

const NO_FILES_YET = "No files yet. Add a monitored folder in Settings — new .gcd files appear here.";
const shownNames = () => screen.queryAllByRole("listitem").map((li) => li.querySelector(".row-name")?.textContent);
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const checkbox = (name: string | RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const inPopup = (name: string | RegExp) =>
  within(document.querySelector(".status-popup") as HTMLElement).getByRole("checkbox", { name }) as HTMLInputElement;
const batchButton = () => document.querySelector(".batch-button") as HTMLButtonElement;

describe("an empty history", () => {
  it("shows only the banner and the empty text, and keeps the controls while a filter is active", async () => {
    const { program } = await show({ connection: { state: "no_url", detail: "Set the hub server URL.", access: null } });
    expect(screen.getByText("Connect Nimbrel to your hub in Settings to start uploading.")).toBeTruthy();
    expect(screen.getByText(NO_FILES_YET)).toBeTruthy();
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(screen.queryByText("Select all")).toBeNull();
    expect(program.argsOf("get_files")).toEqual([{ filter: "all", search: "", batch: "all" }]);
    expect(program.commands().filter((c) => c === "connection_status")).toHaveLength(1);
  });

  it("keeps the controls and says nothing matches when a search finds nothing", async () => {
    const { program } = await show({ rows: [fileRow({ sample_name: "A" })] });
    program.state.rows = [];
    fireEvent.input(screen.getByRole("searchbox", { name: "Search name" }), { target: { value: "zz" } });
    await flush();
    expect(program.argsOf("get_files").at(-1)).toEqual({ filter: "all", search: "zz", batch: "all" });
    expect(program.actionLines()).toContain("search: zz");
    expect(screen.getByText("No samples match.")).toBeTruthy();
    expect(screen.getByRole("searchbox")).toBeTruthy();
    expect(screen.queryByText("Select all")).toBeNull();
  });
});

describe("the connection banner", () => {
  it.each([
    ["no_url", "Connect Nimbrel to your hub in Settings to start uploading.", true, false],
    ["no_token", "Connect Nimbrel to your hub in Settings to start uploading.", true, false],
    ["unauthorized", "Your token was rejected — update it in Settings.", true, true],
    ["forbidden", "Access denied.", false, true],
  ])("state %s reads %j", async (state, text, hasButton, error) => {
    const { program, onOpenSettings } = await show({ connection: { state, detail: "", access: null } });
    const notice = screen.getByText(text).closest(".notice")!;
    expect(notice.classList.contains("notice-error")).toBe(error);
    const open = within(notice as HTMLElement).queryByRole("button", { name: "Open Settings" });
    expect(!!open).toBe(hasButton);
    if (open) {
      fireEvent.click(open);
      expect(onOpenSettings).toHaveBeenCalledTimes(1);
      expect(program.actionLines()).toEqual(["banner: open settings"]);
    }
  });

  it.each(["connected", "error", "offline"])("state %s shows no banner", async (state) => {
    await show({ connection: { state, detail: "x", access: null } });
    expect(document.querySelector(".notice")).toBeNull();
  });

  it("shows no banner when the status call fails", async () => {
    await show({}, { connection_status: () => Promise.reject(new Error("store locked")) });
    expect(document.querySelector(".notice")).toBeNull();
  });
});

describe("the list", () => {
  it("shows each row's name, batch line, injection time and badge", async () => {
    vi.stubEnv("TZ", "UTC");
    await show({
      rows: [
        fileRow({ sample_name: "S1", batch_name: "Run 12.GCB", batch_row: "0", injection_started_at: "2026-08-12T09:05:00Z", status: "submitted_lims" }),
        fileRow({ filename: "raw.gcd", batch_name: "B2.gcb", status: "queued", attempts: 3 }),
        fileRow({ sample_name: "", filename: "other.gcd", batch_name: "", status: "weird" }),
        fileRow({ sample_name: "S4", batch_name: "B2.gcb", batch_row: "12345678901234567", status: "done_no_lims" }),
      ],
    });
    vi.unstubAllEnvs();
    const lines = screen.getAllByRole("listitem").map((li) => [
      li.querySelector(".row-name")?.textContent,
      li.querySelector(".row-batch")?.textContent,
      li.querySelector(".row-time")?.textContent,
      li.querySelector(".badge")?.textContent,
    ]);
    expect(lines).toEqual([
      ["S1", "Run 12 · row 0", "2026-08-12 09:05", "Submitted to LIMS"],
      ["raw.gcd", "B2", "", "Queued · retry 3"],
      ["other.gcd", "no batch", "", "weird"],
      ["S4", "B2 · row 12345678901234567", "", "Done (no LIMS)"],
    ]);
  });

  it("announces files found at first watch and submits them all", async () => {
    const detected = (n: number) => Array.from({ length: n }, () => fileRow({ status: "detected" }));
    const { program } = await show({ rows: detected(1) });
    expect(screen.getByText("Found 1 existing file not yet submitted.")).toBeTruthy();

    program.state.rows = detected(2);
    fireEvent.click(button("Submit all"));
    await flush();
    expect(program.actionLines()).toEqual(["submit all"]);
    expect(program.commands().filter((c) => c === "submit_detected")).toHaveLength(1);
    expect(screen.getByText("Found 2 existing files not yet submitted.")).toBeTruthy();
  });

  it("does not refresh when Submit all fails", async () => {
    const { program } = await show({ rows: [fileRow({ status: "detected" })] }, {
      submit_detected: () => Promise.reject(new Error("database is locked")),
    });
    const before = program.argsOf("get_files").length;
    fireEvent.click(button("Submit all"));
    await flush();
    expect(program.argsOf("get_files")).toHaveLength(before);
    expect(screen.queryByText("database is locked")).toBeNull();
  });
});

describe("refreshing on files-changed", () => {
  it("turns ten events 100 ms apart into one refresh 250 ms after the last", async () => {
    vi.useFakeTimers();
    const { program } = await show();
    const refreshes = () => program.commands().filter((c) => c === "get_files").length;
    expect(refreshes()).toBe(1);
    for (let i = 0; i < 10; i++) {
      act(() => emitFromNative("files-changed"));
      await advance(100);
    }
    expect(refreshes()).toBe(1);
    await advance(149);
    expect(refreshes()).toBe(1);
    await advance(1);
    expect(refreshes()).toBe(2);
    expect(program.commands().filter((c) => c === "get_batches")).toHaveLength(2);
    await advance(1000);
    expect(refreshes()).toBe(2);
  });

  it("drops a pending refresh and stops listening when the tab goes away", async () => {
    vi.useFakeTimers();
    const { program } = await show();
    act(() => emitFromNative("files-changed"));
    cleanup();
    await advance(1000);
    expect(program.commands().filter((c) => c === "get_files")).toHaveLength(1);
    expect(program.commands()).toContain("plugin:event|unlisten");
  });
});

// Three rows per group plus a duplicate and a status of no group.
function mixedRows(): FileRow[] {
  return [
    fileRow({ sample_name: "queued", status: "queued" }),
    fileRow({ sample_name: "dup", status: "duplicate" }),
    fileRow({ sample_name: "failed", status: "failed" }),
    fileRow({ sample_name: "done", status: "submitted_lims" }),
    fileRow({ sample_name: "calc", status: "calculating" }),
    fileRow({ sample_name: "nolims", status: "done_no_lims" }),
  ];
}

async function applyStatus(groups: string[]) {
  fireEvent.click(screen.getByRole("button", { name: /status|In progress|Failed|Done/ }));
  const popup = document.querySelector(".status-popup") as HTMLElement;
  for (const label of ["In progress", "Failed", "Done"]) {
    const box = within(popup).getByRole("checkbox", { name: new RegExp(`^${label}`) }) as HTMLInputElement;
    if (box.checked !== groups.includes(label)) fireEvent.click(box);
  }
  fireEvent.click(within(popup).getByRole("button", { name: "Apply" }));
  await flush();
}

describe("the status filter", () => {
  it.each([
    [["In progress", "Failed", "Done"], ["queued", "dup", "failed", "done", "calc", "nolims"], "All status (3)"],
    [["In progress"], ["queued", "calc"], "In progress"],
    [["Failed"], ["failed"], "Failed"],
    [["Done"], ["done", "nolims"], "Done"],
    [["Done", "In progress"], ["queued", "done", "calc", "nolims"], "In progress, Done"],
  ])("applied %j lists %j", async (groups, names, label) => {
    const { program } = await show({ rows: mixedRows() });
    await applyStatus(groups);
    expect(shownNames()).toEqual(names);
    const filterButton = screen.getByRole("button", { name: new RegExp(`^${label.replace(/[()]/g, "\\$&")}`) });
    expect(filterButton.classList.contains("active")).toBe(groups.length < 3);
    const keys = ["in_progress", "failed", "done"].filter((_, i) => groups.includes(["In progress", "Failed", "Done"][i]));
    expect(program.actionLines()).toEqual(["status filter: open", `status filter: ${keys.join(",")}`]);
  });

  it("counts each group over all rows and never counts a duplicate", async () => {
    await show({ rows: mixedRows() });
    fireEvent.click(button("All status (3)"));
    const counts = [...document.querySelectorAll(".status-popup .popup-line")].map((l) => l.textContent);
    expect(counts).toEqual(["Select all", "In progress2", "Failed1", "Done2"]);
  });

  it("ticks and unticks every group with Select all and disables Apply while none is pending", async () => {
    await show({ rows: mixedRows() });
    fireEvent.click(button("All status (3)"));
    const all = inPopup("Select all");
    const apply = button("Apply") as HTMLButtonElement;
    expect(all.checked).toBe(true);
    fireEvent.click(all);
    expect(["In progress", "Failed", "Done"].map((n) => inPopup(new RegExp(`^${n}`)).checked)).toEqual([false, false, false]);
    expect(apply.disabled).toBe(true);
    fireEvent.click(inPopup(/^Failed/));
    expect(all.checked).toBe(false);
    expect(apply.disabled).toBe(false);
    fireEvent.click(all);
    expect(["In progress", "Failed", "Done"].map((n) => inPopup(new RegExp(`^${n}`)).checked)).toEqual([true, true, true]);
  });

  it("drops the pending groups on Cancel, on a press outside and on Escape", async () => {
    const { program } = await show({ rows: mixedRows() });
    for (const close of [
      () => fireEvent.click(button("Cancel")),
      () => fireEvent.mouseDown(document.body),
      () => fireEvent.keyDown(inPopup("Select all"), { key: "Escape" }),
    ]) {
      fireEvent.click(button("All status (3)"));
      fireEvent.click(inPopup(/^Done/));
      close();
      expect(document.querySelector(".status-popup")).toBeNull();
      fireEvent.click(button("All status (3)"));
      expect(inPopup(/^Done/).checked).toBe(true);
      fireEvent.click(button("All status (3)"));
    }
    expect(shownNames()).toHaveLength(6);
    expect(program.actionLines().every((l) => l === "status filter: open")).toBe(true);
  });

  it("gives the focus back to its button when closed with Escape", async () => {
    await show({ rows: mixedRows() });
    fireEvent.click(button("All status (3)"));
    fireEvent.keyDown(inPopup("Select all"), { key: "Escape" });
    expect(document.activeElement).toBe(button("All status (3)"));
  });
});

describe("the batch filter", () => {
  const batches = { batches: ["2026-08-12 Run.gcb", "Run 12.GCB", "2026-07-01.gcb"], has_batchless: true };
  const items = () => [...document.querySelectorAll(".batch-popup li")].map((li) => li.textContent);

  it("lists the batches by display name, filters them by the typed text and says when none matches", async () => {
    await show({ rows: [fileRow()], batches });
    fireEvent.click(batchButton());
    const box = screen.getByPlaceholderText("Type to filter, e.g. 2026-08…");
    expect(document.activeElement).toBe(box);
    expect(items()).toEqual(["All batches", "No batch", "2026-08-12 Run", "Run 12", "2026-07-01"]);
    fireEvent.input(box, { target: { value: " 2026 " } });
    expect(items()).toEqual(["All batches", "No batch", "2026-08-12 Run", "2026-07-01"]);
    fireEvent.input(box, { target: { value: "run" } });
    expect(items()).toEqual(["All batches", "No batch", "No batches match."]);
    fireEvent.input(box, { target: { value: ".gcb" } });
    expect(items()).toEqual(["All batches", "No batch", "No batches match."]);
  });

  it("leaves out No batch when every row has a batch", async () => {
    await show({ rows: [fileRow()], batches: { ...batches, has_batchless: false } });
    fireEvent.click(batchButton());
    expect(items()).toEqual(["All batches", "2026-08-12 Run", "Run 12", "2026-07-01"]);
  });

  it("sets the stored name as the batch, refreshes, empties the box and the selection", async () => {
    const rows = [fileRow({ sample_name: "A" }), fileRow({ sample_name: "B" })];
    const { program } = await show({ rows, batches });
    fireEvent.click(checkbox("Select A"));
    fireEvent.click(batchButton());
    fireEvent.input(screen.getByPlaceholderText("Type to filter, e.g. 2026-08…"), { target: { value: "12" } });
    fireEvent.click(button("Run 12"));
    await flush();
    expect(program.argsOf("get_files").at(-1)).toEqual({ filter: "all", search: "", batch: "Run 12.GCB" });
    expect(program.actionLines()).toEqual(["batch filter: open", "batch: Run 12.GCB"]);
    expect(batchButton().classList.contains("active")).toBe(true);
    expect(document.querySelector(".batch-popup")).toBeNull();
    expect(checkbox("Select A").checked).toBe(false);

    fireEvent.click(batchButton());
    expect((screen.getByPlaceholderText("Type to filter, e.g. 2026-08…") as HTMLInputElement).value).toBe("");
    expect(document.querySelector(".batch-popup .current")?.textContent).toBe("Run 12");
    fireEvent.click(button("No batch"));
    await flush();
    expect(program.argsOf("get_files").at(-1)).toEqual({ filter: "all", search: "", batch: "none" });
    expect(batchButton().textContent).toBe("No batch ▾");
  });

  it("keeps the typed text when closed by a press outside", async () => {
    const { program } = await show({ rows: [fileRow()], batches });
    fireEvent.click(batchButton());
    fireEvent.input(screen.getByPlaceholderText("Type to filter, e.g. 2026-08…"), { target: { value: "07" } });
    fireEvent.mouseDown(screen.getByRole("searchbox"));
    expect(document.querySelector(".batch-popup")).toBeNull();
    fireEvent.click(batchButton());
    expect((screen.getByPlaceholderText("Type to filter, e.g. 2026-08…") as HTMLInputElement).value).toBe("07");
    fireEvent.click(batchButton());
    expect(program.actionLines()).toEqual(["batch filter: open", "batch filter: open", "batch filter: open"]);
  });
});

describe("selection", () => {
  const rows = () => [
    fileRow({ sample_name: "A" }),
    fileRow({ sample_name: "H", sample_type: "heptan" }),
    fileRow({ sample_name: "B", status: "failed" }),
  ];

  it("never offers a heptan row, and half-ticks Select all while some rows are selected", async () => {
    await show({ rows: rows() });
    expect(screen.queryByRole("checkbox", { name: "Select H" })).toBeNull();
    expect(document.querySelectorAll(".check-space")).toHaveLength(1);
    const all = checkbox("Select all");
    const exportButton = () => screen.getByRole("button", { name: /^Export CSV/ }) as HTMLButtonElement;
    expect([all.checked, all.indeterminate, exportButton().disabled]).toEqual([false, false, true]);

    fireEvent.click(checkbox("Select A"));
    expect([all.checked, all.indeterminate]).toEqual([false, true]);
    expect(screen.getByText("1 selected")).toBeTruthy();
    expect(exportButton().textContent).toBe("Export CSV (1)");

    fireEvent.click(checkbox("Select B"));
    expect([all.checked, all.indeterminate]).toEqual([true, false]);
    expect(screen.getByText("2 selected")).toBeTruthy();

    fireEvent.click(all);
    expect([all.checked, all.indeterminate, exportButton().disabled]).toEqual([false, false, true]);
    expect(screen.queryByText(/selected$/)).toBeNull();

    fireEvent.click(all);
    expect([checkbox("Select A").checked, checkbox("Select B").checked]).toEqual([true, true]);
    expect(exportButton().textContent).toBe("Export CSV (2)");
  });

  it("counts only the rows still shown, and is emptied by Apply and by a new search", async () => {
    await show({ rows: rows() });
    fireEvent.click(checkbox("Select all"));
    await applyStatus(["Failed"]);
    expect(screen.queryByText(/selected$/)).toBeNull();
    fireEvent.click(checkbox("Select B"));
    await applyStatus(["Failed"]);
    expect(checkbox("Select B").checked).toBe(false);
    fireEvent.click(checkbox("Select B"));
    fireEvent.input(screen.getByRole("searchbox"), { target: { value: "B" } });
    await flush();
    expect(checkbox("Select B").checked).toBe(false);
  });

  it("exports the selected rows in the list's order, batch rows digit for digit", async () => {
    const shown = [
      fileRow({ sample_name: "A", batch_row: "12345678901234567" }),
      fileRow({ sample_name: "B" }),
      fileRow({ sample_name: "C", batch_row: "-9223372036854775808" }),
    ];
    const { program } = await show({ rows: shown }, { "plugin:dialog|save": () => "/tmp/x.csv" });
    fireEvent.click(checkbox("Select C"));
    fireEvent.click(checkbox("Select A"));
    fireEvent.click(button("Export CSV (2)"));
    await flush();
    expect(program.argsOf("export_csv")).toEqual([{ dest: "/tmp/x.csv", csv: buildCsv([shown[0], shown[2]]) }]);
    expect(String(program.argsOf("export_csv")[0].csv).split("\n")[4]).toBe(
      "Sample row ID,12345678901234567,-9223372036854775808",
    );
    expect(program.actionLines()).toEqual(["export csv: 2 selected"]);
  });

  it("does not open a row when its check box is toggled", async () => {
    const { program } = await show({ rows: rows() });
    fireEvent.click(checkbox("Select A"));
    expect(program.actionLines()).toEqual([]);
    expect(screen.getByRole("list")).toBeTruthy();
  });
});

describe("the detail view", () => {
  it("opens from a row, heptan rows too, follows its row and gives way when the row goes", async () => {
    vi.useFakeTimers();
    const heptan = fileRow({ sample_name: "Hep", sample_type: "heptan", status: "uploading" });
    const { program } = await show({ rows: [fileRow({ sample_name: "A" }), heptan] });
    fireEvent.click(screen.getByText("Hep"));
    await flush();
    expect(program.actionLines()).toEqual(["open sample: Hep [uploading]"]);
    expect(screen.getByRole("heading", { name: "Hep" })).toBeTruthy();
    expect(screen.queryByRole("searchbox")).toBeNull();

    program.state.rows = [{ ...heptan, status: "calculated" }];
    act(() => emitFromNative("files-changed"));
    await advance(250);
    await flush();
    expect(document.querySelector(".detail .badge")?.textContent).toBe("Calculated");

    program.state.rows = [fileRow({ sample_name: "A" })];
    act(() => emitFromNative("files-changed"));
    await advance(250);
    await flush();
    expect(screen.queryByRole("heading", { name: "Hep" })).toBeNull();
    expect(shownNames()).toEqual(["A"]);
  });

  it("returns to the list with Back and keeps the filters", async () => {
    const { program } = await show({ rows: [fileRow({ sample_name: "A", status: "failed" }), fileRow({ sample_name: "B" })] });
    await applyStatus(["Failed"]);
    fireEvent.click(screen.getByText("A"));
    fireEvent.click(button("← Back"));
    expect(shownNames()).toEqual(["A"]);
    expect(program.actionLines().slice(-2)).toEqual(["open sample: A [failed]", "detail: back"]);
  });

  it("opens by keyboard through the row's button", async () => {
    await show({ rows: [fileRow({ sample_name: "A", batch_name: "B1.gcb" })] });
    fireEvent.click(button("A B1"));
    expect(screen.getByRole("heading", { name: "A" })).toBeTruthy();
  });
});
