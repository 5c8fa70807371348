import { Fragment } from "preact";
import { actionLine, removeFile, retryUpload, revealItem } from "../api";
import { batchDisplayName } from "../format/batch";
import { numberText, shortestDecimal } from "../format/number";
import { clockTime, shortLocalTime } from "../format/time";
import { errorText } from "../error_text";
import { displayName, isControl, isPresent, parseResults, statusLabel, type FileRow, type ResultEntry } from "../model";
import { Badge, StatusBadge } from "../ui/badge";
import { QcBar } from "./qc_bar";

interface DetailProps {
  row: FileRow;
  onClose: () => void;
}

// One recorded file in full. It is fed the row afresh from every refresh of
// the list, so it follows the file while it is open.
export function DetailView({ row, onClose }: DetailProps) {
  const failed = row.status === "failed";
  const control = isControl(row);
  const results = parseResults(row.results);
  const filename = row.filename ?? "";

  const back = () => {
    actionLine("detail: back");
    onClose();
  };
  // Failures of these three are not shown: the view stays as it was.
  const retry = () => {
    actionLine(`retry: ${filename}`);
    retryUpload(row.sha256).catch(() => {});
  };
  const reveal = () => {
    actionLine(`reveal: ${filename}`);
    revealItem(row.path).catch(() => {});
  };
  const remove = () => {
    actionLine(`remove: ${filename}`);
    removeFile(row.sha256).then(onClose, () => {});
  };

  const facts: string[] = [];
  const hasBatch = !!row.batch_name;
  if (hasBatch || row.vial || row.injection_started_at) {
    facts.push(hasBatch ? `Batch ${batchDisplayName(row.batch_name)}` : "No batch");
    if (isPresent(row.batch_row)) facts.push(`Row ${row.batch_row}`);
    if (row.vial) facts.push(`Vial ${row.vial}`);
    if (row.injection_started_at) {
      const end = row.injection_ended_at ? ` – ${clockTime(row.injection_ended_at)}` : "";
      facts.push(`Injected ${shortLocalTime(row.injection_started_at)}${end}`);
    }
  }

  return (
    <section class="detail" aria-label="Sample">
      <div class="detail-head">
        <button type="button" class="back" onClick={back}>
          ← Back
        </button>
        <h2 class="detail-title">{displayName(row)}</h2>
        <div class="facts">
          <span>{row.sample_type || "—"}</span>
          {isPresent(row.lims_order_id) ? <span>Order {row.lims_order_id}</span> : null}
          <StatusBadge status={row.status} text={statusLabel(row.status)} />
          {control && !failed ? <QcBadge passed={row.qc_passed} /> : null}
        </div>
        {facts.length > 0 ? (
          <div class="facts2">
            {facts.map((fact, i) => (
              <Fragment key={fact}>
                {i > 0 ? <span class="sep" aria-hidden="true">·</span> : null}
                <span>{fact}</span>
              </Fragment>
            ))}
          </div>
        ) : null}
        <div class="actions">
          {failed ? <button type="button" onClick={retry}>Retry</button> : null}
          <button type="button" onClick={reveal}>Reveal in Finder</button>
          <button type="button" onClick={remove}>Remove</button>
        </div>
        {failed ? <div class="notice notice-error">{errorText(row.error_code)}</div> : null}
      </div>
      <div class="results">
        {results.length === 0 ? <p class="empty">No results yet.</p> : <ResultsTable results={results} control={control} />}
      </div>
    </section>
  );
}

function QcBadge({ passed }: { passed: boolean | null | undefined }) {
  if (passed === true) return <Badge tone="green" text="QC PASSED" />;
  if (passed === false) return <Badge tone="red" text="QC FAILED" />;
  return <Badge tone="grey" text="QC —" />;
}

function ResultsTable({ results, control }: { results: ResultEntry[]; control: boolean }) {
  return (
    <table class="results-table">
      <thead>
        <tr>
          <th scope="col">Analyte</th>
          <th scope="col" class="num">Value</th>
          {control ? <th scope="col" class="in-range">In range</th> : null}
          {control ? <th scope="col">Range</th> : null}
        </tr>
      </thead>
      <tbody>
        {results.map((entry, i) => (
          <tr key={`${i}-${entry.name}`} class={entry.kind === "acid" ? undefined : "group-row"}>
            <td>{entry.name}</td>
            <td class="num">{valueCell(entry)}</td>
            {control ? <td>{entry.qc ? <QcBar {...entry.qc} value={entry.value} /> : null}</td> : null}
            {control ? <td>{entry.qc ? <RangeCell {...entry.qc} /> : null}</td> : null}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function valueCell(entry: ResultEntry): string {
  const value = typeof entry.value === "number" ? numberText(entry.value) : String(entry.value ?? "");
  return entry.unit ? `${value} ${entry.unit}` : value;
}

function RangeCell({ low, high, passed }: { low: number; high: number; passed: boolean }) {
  return (
    <span class={passed === true ? "range range-pass" : "range range-fail"}>
      {shortestDecimal(low)}–{shortestDecimal(high)} {passed === true ? "✓" : "✗"}
    </span>
  );
}
