// A batch is named after the instrument's batch file; the ".gcb" extension
// (any letter case) carries no meaning for the user and is not shown.
export function batchDisplayName(name: string | null | undefined): string {
  return (name ?? "").replace(/\.gcb$/i, "");
}
