import { actionLine, exportCsv, pickSavePath, revealItem } from "./api";
import { buildCsv } from "./csv";
import { minuteStamp } from "./format/time";
import type { FileRow } from "./model";

// "Export CSV": the user picks a file, the page builds the text, the program
// writes it and the file manager shows it. Nothing of a failure reaches the
// user; it goes to the log as an action line.
export async function exportSamples(rows: readonly FileRow[], now = new Date()): Promise<void> {
  actionLine(`export csv: ${rows.length} selected`);
  try {
    const dest = await pickSavePath({
      title: "Export samples",
      defaultPath: `nimbrel-samples-${minuteStamp(now)}.csv`,
      filters: [{ name: "CSV", extensions: ["csv"] }],
    });
    if (dest === null) return;
    await exportCsv(dest, buildCsv(rows));
    await revealItem(dest);
  } catch (error) {
    actionLine(`export csv failed: ${error instanceof Error ? error.message : String(error)}`);
  }
}
