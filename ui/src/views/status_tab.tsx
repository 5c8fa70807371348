import type { RefObject } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  actionLine,
  connectionStatus,
  FILES_CHANGED,
  getBatches,
  getFiles,
  submitDetected,
} from "../api";
import { exportSamples } from "../csv_export";
import { batchDisplayName } from "../format/batch";
import { shortLocalTime } from "../format/time";
import {
  ALL_GROUPS,
  applyGroups,
  displayName,
  groupOf,
  GROUPS,
  isHeptan,
  isPresent,
  statusLabel,
  type BatchList,
  type ConnectionStatus,
  type FileRow,
  type GroupKey,
} from "../model";
import { Notice, StatusBadge } from "../ui/badge";
import { Check } from "../ui/check";
import { useDismiss } from "../ui/dismiss";
import { useEvent } from "../use_event";
import { DetailView } from "./detail_view";

// A burst of "files-changed" becomes one refresh this long after its last event.
export const REFRESH_DELAY_MS = 250;

const NO_BATCHES: BatchList = { batches: [], has_batchless: false };

// A copy of `set` with `key` in it or not.
function toggled<T>(set: ReadonlySet<T>, key: T, on: boolean): Set<T> {
  const next = new Set(set);
  if (on) next.add(key);
  else next.delete(key);
  return next;
}

interface FilterButtonProps {
  buttonRef: RefObject<HTMLButtonElement>;
  label: string;
  // Highlighted while its filter narrows the list.
  active: boolean;
  open: boolean;
  onPress: () => void;
  class?: string;
}

// The button that opens a filter's popup: its current choice and a caret.
function FilterButton({ buttonRef, label, active, open, onPress, class: cls }: FilterButtonProps) {
  return (
    <button
      type="button"
      ref={buttonRef}
      class={["filter-button", active ? "active" : "", cls ?? ""].filter(Boolean).join(" ")}
      aria-expanded={open}
      onClick={onPress}
    >
      <span class="filter-label">{label}</span> <span class="caret" aria-hidden="true">▾</span>
    </button>
  );
}

// The Status tab: the recorded files with their filters, selection and
// notices, or the detail view of the open sample. Everything here lives only
// while the tab is shown; coming back starts afresh.
export function StatusTab({ onOpenSettings }: { onOpenSettings: () => void }) {
  const [rows, setRows] = useState<FileRow[]>([]);
  const [openSample, setOpenSample] = useState<string | null>(null);
  const [applied, setApplied] = useState<ReadonlySet<GroupKey>>(new Set(ALL_GROUPS));
  const [batch, setBatch] = useState("all");
  const [batchList, setBatchList] = useState<BatchList>(NO_BATCHES);
  const [search, setSearch] = useState("");
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [connection, setConnection] = useState<ConnectionStatus | null>(null);

  // Timers and events refresh with the filters of the moment they fire.
  const query = useRef({ search, batch });
  query.current = { search, batch };

  // The two calls run side by side and each reply is applied when it
  // arrives; a failed call leaves the page as it was.
  const refresh = useCallback(() => {
    const { search, batch } = query.current;
    getFiles(search, batch).then((reply) => {
      const list = Array.isArray(reply) ? reply : [];
      setRows(list);
      setOpenSample((open) => (open !== null && list.some((r) => r.sha256 === open) ? open : null));
    }, () => {});
    getBatches().then((reply) => {
      setBatchList({
        batches: Array.isArray(reply?.batches) ? reply.batches : [],
        has_batchless: reply?.has_batchless === true,
      });
    }, () => {});
  }, []);

  // On show, and at once whenever the search text or the batch changes.
  useEffect(refresh, [search, batch]);

  useEffect(() => {
    connectionStatus().then(setConnection, () => {});
  }, []);

  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEvent(FILES_CHANGED, () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(refresh, REFRESH_DELAY_MS);
  });
  useEffect(() => () => clearTimeout(timer.current), []);

  const openRow = rows.find((r) => r.sha256 === openSample);
  if (openSample !== null && openRow) {
    return <DetailView row={openRow} onClose={() => setOpenSample(null)} />;
  }

  const filterActive = batch !== "all" || applied.size < ALL_GROUPS.length || search !== "";
  const shown = applyGroups(rows, applied);
  const selectable = shown.filter((r) => !isHeptan(r));
  const selected = selectable.filter((r) => selection.has(r.sha256));
  const allSelected = selectable.length > 0 && selected.length === selectable.length;
  const detected = rows.filter((r) => r.status === "detected").length;
  const showControls = rows.length > 0 || filterActive;

  const clearSelection = () => setSelection(new Set());
  const chooseBatch = (value: string) => {
    actionLine(`batch: ${value}`);
    if (value !== batch) clearSelection();
    setBatch(value);
  };
  const applyGroupsNow = (groups: ReadonlySet<GroupKey>) => {
    actionLine(`status filter: ${ALL_GROUPS.filter((k) => groups.has(k)).join(",")}`);
    setApplied(groups);
    clearSelection();
  };
  const changeSearch = (text: string) => {
    actionLine(`search: ${text}`);
    setSearch(text);
    clearSelection();
  };
  const toggleAll = () => setSelection(allSelected ? new Set() : new Set(selectable.map((r) => r.sha256)));
  const toggleRow = (sha: string, on: boolean) => setSelection((current) => toggled(current, sha, on));
  const submitAll = () => {
    actionLine("submit all");
    submitDetected().then(refresh, () => {});
  };
  const open = (row: FileRow) => {
    actionLine(`open sample: ${displayName(row)} [${row.status}]`);
    setOpenSample(row.sha256);
  };

  return (
    <section class="status-tab" aria-label="Status">
      <Banner connection={connection} onOpenSettings={onOpenSettings} />
      {showControls ? (
        <div class="controls">
          <BatchFilter batch={batch} batchList={batchList} onChoose={chooseBatch} />
          <StatusFilter applied={applied} rows={rows} onApply={applyGroupsNow} />
          <input
            class="search"
            type="search"
            placeholder="Search name…"
            aria-label="Search name"
            value={search}
            onInput={(e) => changeSearch(e.currentTarget.value)}
          />
          <button
            type="button"
            disabled={selected.length === 0}
            onClick={() => {
              void exportSamples(selected);
            }}
          >
            {selected.length > 0 ? `Export CSV (${selected.length})` : "Export CSV"}
          </button>
        </div>
      ) : null}
      {showControls && shown.length > 0 ? (
        <div class="selection">
          <Check checked={allSelected} mixed={selected.length > 0 && !allSelected} onToggle={toggleAll}>
            Select all
          </Check>
          {selected.length > 0 ? <span class="selected-count">{selected.length} selected</span> : null}
        </div>
      ) : null}
      {detected > 0 ? (
        <Notice text={`Found ${detected} existing ${detected === 1 ? "file" : "files"} not yet submitted.`}>
          <button type="button" onClick={submitAll}>
            Submit all
          </button>
        </Notice>
      ) : null}
      <div class="list-area">
        {shown.length === 0 ? (
          <p class="empty">
            {filterActive
              ? "No samples match."
              : "No files yet. Add a monitored folder in Settings — new .gcd files appear here."}
          </p>
        ) : (
          <ul class="list">
            {shown.map((row) => (
              <FileLine
                key={row.sha256}
                row={row}
                checked={selection.has(row.sha256)}
                onToggle={(on) => toggleRow(row.sha256, on)}
                onOpen={() => open(row)}
              />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

const BANNERS: Record<string, { text: string; button: boolean; error: boolean }> = {
  no_url: { text: "Connect Nimbrel to your hub in Settings to start uploading.", button: true, error: false },
  no_token: { text: "Connect Nimbrel to your hub in Settings to start uploading.", button: true, error: false },
  unauthorized: { text: "Your token was rejected — update it in Settings.", button: true, error: true },
  forbidden: { text: "Access denied.", button: false, error: true },
};

function Banner({ connection, onOpenSettings }: { connection: ConnectionStatus | null; onOpenSettings: () => void }) {
  const banner = connection && Object.hasOwn(BANNERS, connection.state) ? BANNERS[connection.state] : null;
  if (!banner) return null;
  return (
    <Notice error={banner.error} text={banner.text}>
      {banner.button ? (
        <button
          type="button"
          onClick={() => {
            actionLine("banner: open settings");
            onOpenSettings();
          }}
        >
          Open Settings
        </button>
      ) : null}
    </Notice>
  );
}

function BatchFilter({
  batch,
  batchList,
  onChoose,
}: {
  batch: string;
  batchList: BatchList;
  onChoose: (value: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const area = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLInputElement>(null);
  // Closed from outside: the typed text stays for the next opening.
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, area, button, close);
  useEffect(() => {
    if (open) box.current?.focus();
  }, [open]);

  const label = batch === "all" ? "All batches" : batch === "none" ? "No batch" : batchDisplayName(batch);
  const needle = text.trim();
  const names = batchList.batches.filter((name) => batchDisplayName(name).includes(needle));
  const choose = (value: string) => {
    onChoose(value);
    setOpen(false);
    setText("");
  };
  const item = (value: string, shown: string) => (
    <li key={`b:${value}`}>
      <button
        type="button"
        class={value === batch ? "item current" : "item"}
        aria-current={value === batch ? "true" : undefined}
        onClick={() => choose(value)}
      >
        {shown}
      </button>
    </li>
  );

  return (
    <div class="filter" ref={area}>
      <FilterButton
        buttonRef={button}
        label={label}
        active={batch !== "all"}
        class="batch-button"
        open={open}
        onPress={() => {
          actionLine("batch filter: open");
          setOpen(!open);
        }}
      />
      {open ? (
        <div class="popup batch-popup">
          <input
            ref={box}
            type="text"
            placeholder="Type to filter, e.g. 2026-08…"
            aria-label="Filter batches"
            value={text}
            onInput={(e) => setText(e.currentTarget.value)}
          />
          <ul class="popup-list">
            {item("all", "All batches")}
            {batchList.has_batchless ? item("none", "No batch") : null}
            {names.map((name) => item(name, batchDisplayName(name)))}
            {names.length === 0 ? <li class="item-none">No batches match.</li> : null}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

function StatusFilter({
  applied,
  rows,
  onApply,
}: {
  applied: ReadonlySet<GroupKey>;
  rows: readonly FileRow[];
  onApply: (groups: ReadonlySet<GroupKey>) => void;
}) {
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<ReadonlySet<GroupKey>>(new Set(ALL_GROUPS));
  const area = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // Closing without "Apply" drops the pending groups: the next opening
  // starts from the applied ones.
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, area, button, close);

  const all = applied.size === ALL_GROUPS.length;
  const label = all
    ? `All status (${ALL_GROUPS.length})`
    : GROUPS.filter((g) => applied.has(g.key))
        .map((g) => g.label)
        .join(", ");
  const counts = new Map<GroupKey, number>();
  for (const row of rows) {
    const group = groupOf(row.status);
    if (group) counts.set(group, (counts.get(group) ?? 0) + 1);
  }
  const toggle = (key: GroupKey, on: boolean) => setPending((current) => toggled(current, key, on));

  return (
    <div class="filter" ref={area}>
      <FilterButton
        buttonRef={button}
        label={label}
        active={!all}
        open={open}
        onPress={() => {
          actionLine("status filter: open");
          if (!open) setPending(new Set(applied));
          setOpen(!open);
        }}
      />
      {open ? (
        <div class="popup status-popup">
          <Check
            class="popup-line"
            checked={pending.size === ALL_GROUPS.length}
            onToggle={(on) => setPending(new Set(on ? ALL_GROUPS : []))}
          >
            Select all
          </Check>
          {GROUPS.map((g) => (
            <Check key={g.key} class="popup-line" checked={pending.has(g.key)} onToggle={(on) => toggle(g.key, on)}>
              <span class="group-label">{g.label}</span>
              <span class="group-count">{counts.get(g.key) ?? 0}</span>
            </Check>
          ))}
          <div class="popup-buttons">
            <button type="button" onClick={close}>
              Cancel
            </button>
            <button
              type="button"
              class="apply"
              disabled={pending.size === 0}
              onClick={() => {
                onApply(new Set(pending));
                setOpen(false);
              }}
            >
              Apply
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function FileLine({
  row,
  checked,
  onToggle,
  onOpen,
}: {
  row: FileRow;
  checked: boolean;
  onToggle: (on: boolean) => void;
  onOpen: () => void;
}) {
  const name = displayName(row);
  const batch = row.batch_name
    ? isPresent(row.batch_row)
      ? `${batchDisplayName(row.batch_name)} · row ${row.batch_row}`
      : batchDisplayName(row.batch_name)
    : "no batch";
  const retries = row.status === "queued" && (row.attempts ?? 0) > 0 ? ` · retry ${row.attempts}` : "";
  return (
    <li class="row" onClick={onOpen}>
      {isHeptan(row) ? (
        <span class="check-space" />
      ) : (
        <Check checked={checked} onToggle={onToggle} label={`Select ${name}`} />
      )}
      <button type="button" class="row-open">
        <span class="row-name">{name}</span>{" "}
        <span class="row-batch">{batch}</span>
      </button>
      <span class="row-time">{shortLocalTime(row.injection_started_at)}</span>
      <span class="row-status">
        <StatusBadge status={row.status} text={statusLabel(row.status) + retries} />
      </span>
    </li>
  );
}
