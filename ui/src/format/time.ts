// Time texts of the page. Stored times come from the hub (ISO 8601 with or
// without an offset) or from SQLite ("2026-08-12 09:05:00", UTC); the page
// shows them in the local time zone of the machine.

const ISO =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(?:\s*([Zz]|[+-]\d{2}(?::?\d{2})?))?$/;

// Reads an ISO 8601 date and time. Without an offset the time is local
// time, as ISO 8601 has it. Anything else (empty, a date alone, out-of-range
// fields) is no time at all.
export function parseTime(text: string | null | undefined): Date | null {
  const m = ISO.exec((text ?? "").trim());
  if (!m) return null;
  const [year, month, day, hour, minute] = m.slice(1, 6).map(Number);
  const second = Number(m[6] ?? 0);
  const millis = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return null;
  // A day that does not exist in its month (2026-02-30) is refused, not rolled over.
  const probe = new Date(Date.UTC(2000, month - 1, day));
  if (day < 1 || probe.getUTCMonth() !== month - 1) return null;
  if (day === 29 && month === 2 && !isLeap(year)) return null;

  const zone = m[8];
  if (zone === undefined) {
    const local = new Date(0);
    local.setFullYear(year, month - 1, day);
    local.setHours(hour, minute, second, millis);
    return local;
  }
  const utc = new Date(0);
  utc.setUTCFullYear(year, month - 1, day);
  utc.setUTCHours(hour, minute, second, millis);
  if (zone === "Z" || zone === "z") return utc;
  const sign = zone[0] === "-" ? -1 : 1;
  const digits = zone.slice(1).replace(":", "");
  const offsetHours = Number(digits.slice(0, 2));
  const offsetMinutes = Number(digits.slice(2) || 0);
  if (offsetHours > 23 || offsetMinutes > 59) return null;
  return new Date(utc.getTime() - sign * (offsetHours * 60 + offsetMinutes) * 60_000);
}

function isLeap(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

const two = (n: number) => String(n).padStart(2, "0");
const year = (d: Date) => String(d.getFullYear()).padStart(4, "0");
const date = (d: Date) => `${year(d)}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
const clock = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;

// "2026-08-12 09:05" in local time; nothing for an empty or unreadable text.
export function shortLocalTime(text: string | null | undefined): string {
  const d = parseTime(text);
  return d ? `${date(d)} ${clock(d)}` : "";
}

// "09:05" in local time; nothing for an empty or unreadable text.
export function clockTime(text: string | null | undefined): string {
  const d = parseTime(text);
  return d ? clock(d) : "";
}

// "2026-08-12T09:05:00+02:00": local time with the zone's offset from UTC at
// that moment ("+00:00" for UTC itself, "-03:30" west of it).
export function localIsoTime(text: string | null | undefined): string {
  const d = parseTime(text);
  if (!d) return "";
  const east = -d.getTimezoneOffset(); // minutes east of UTC
  const sign = east >= 0 ? "+" : "-";
  const abs = Math.abs(east);
  return `${date(d)}T${clock(d)}:${two(d.getSeconds())}${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

// File-name stamps from the local time: "20260812-0905" for CSV exports,
// "20260812090500" (14 digits) for log archives.
export function minuteStamp(now: Date): string {
  return `${year(now)}${two(now.getMonth() + 1)}${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}`;
}

export function secondStamp(now: Date): string {
  return `${year(now)}${two(now.getMonth() + 1)}${two(now.getDate())}${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
}
