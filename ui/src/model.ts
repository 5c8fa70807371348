// The records the program's commands return, and the page's words for them.

// A signed 64-bit integer of a reply as its decimal text ("0", "-12",
// "12345678901234567"): a number would alter those beyond 2^53, and the page
// only shows and exports them.
export type IntegerText = string;

// The fields of a row that the program writes as 64-bit JSON integers and
// the page reads as IntegerText (api.ts). attempts, a count of retries, stays
// a number.
export const EXACT_INTEGER_FIELDS: readonly string[] = ["lims_order_id", "batch_row"];

// One recorded file (get_files). Fields the page does not show are kept for
// completeness; any of them may be missing in a reply.
export interface FileRow {
  sha256: string;
  path: string;
  filename: string;
  status: string;
  job_id?: string | null;
  sample_name?: string | null;
  sample_type?: string | null;
  qc_passed?: boolean | null;
  lims_order_id?: IntegerText | null;
  batch_name?: string | null;
  batch_row?: IntegerText | null;
  vial?: string | null;
  injection_started_at?: string | null;
  injection_ended_at?: string | null;
  error?: string | null;
  error_code?: string | null;
  attempts?: number | null;
  results?: string | null;
  updated_at?: string | null;
}

export interface BatchList {
  batches: string[];
  has_batchless: boolean;
}

export interface ConnectionStatus {
  state: string;
  detail: string;
  access: string | null;
}

export interface SettingsView {
  hub_url: string;
  folders: string[];
  has_token: boolean;
  show_in_dock: boolean;
  autostart: boolean;
}

const STATUS_LABELS: Record<string, string> = {
  detected: "Detected",
  queued: "Queued",
  uploading: "Uploading",
  uploaded: "Uploaded",
  calculating: "Calculating",
  calculated: "Calculated",
  submitting_lims: "Submitting to LIMS",
  submitted_lims: "Submitted to LIMS",
  done_no_lims: "Done (no LIMS)",
  failed: "Failed",
  duplicate: "Duplicate",
};

// A status the page does not know is shown as it came.
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

// The badge colours: blue while the hub works, green when finished, red on
// failure, grey for everything else.
export function badgeTone(status: string): "blue" | "green" | "red" | "grey" {
  switch (status) {
    case "uploading":
    case "calculating":
    case "submitting_lims":
      return "blue";
    case "submitted_lims":
    case "done_no_lims":
      return "green";
    case "failed":
      return "red";
    default:
      return "grey";
  }
}

export type GroupKey = "in_progress" | "failed" | "done";

// The status groups in their canonical order.
export const GROUPS: readonly { key: GroupKey; label: string; statuses: readonly string[] }[] = [
  {
    key: "in_progress",
    label: "In progress",
    statuses: ["detected", "queued", "uploading", "uploaded", "calculating", "calculated", "submitting_lims"],
  },
  { key: "failed", label: "Failed", statuses: ["failed"] },
  { key: "done", label: "Done", statuses: ["submitted_lims", "done_no_lims"] },
];

export const ALL_GROUPS: readonly GroupKey[] = GROUPS.map((g) => g.key);

// The group of a status; "duplicate" and unknown statuses have none.
export function groupOf(status: string): GroupKey | undefined {
  return GROUPS.find((g) => g.statuses.includes(status))?.key;
}

// The rows the status filter lets through, in reply order. With every group
// applied nothing is filtered, so rows of no group stay visible too.
export function applyGroups(rows: readonly FileRow[], applied: ReadonlySet<GroupKey>): FileRow[] {
  if (ALL_GROUPS.every((k) => applied.has(k))) return [...rows];
  return rows.filter((row) => {
    const group = groupOf(row.status);
    return group !== undefined && applied.has(group);
  });
}

// An optional field holds a value, 0 and the empty text included.
export const isPresent = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined;

// The name a row goes by: its sample name, else its file name.
export function displayName(row: FileRow): string {
  return row.sample_name || row.filename || "";
}

export const isControl = (row: FileRow) => row.sample_type === "control";
export const isHeptan = (row: FileRow) => row.sample_type === "heptan";

// One entry of a row's results.
export interface ResultEntry {
  name: string;
  kind: string;
  value: number;
  unit?: string | null;
  qc?: { low: number; high: number; passed: boolean } | null;
}

// The results text as a list; a missing field, an empty text, text that is
// not JSON or JSON that is not a list all count as no results.
export function parseResults(text: string | null | undefined): ResultEntry[] {
  if (!text) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter((e): e is ResultEntry => typeof e === "object" && e !== null) : [];
  } catch {
    return [];
  }
}
