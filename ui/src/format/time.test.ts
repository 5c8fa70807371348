import { afterEach, describe, expect, it, vi } from "vitest";
import { clockTime, localIsoTime, minuteStamp, parseTime, secondStamp, shortLocalTime } from "./time";

// Node reads TZ afresh whenever it changes, so each case can pick its zone.
afterEach(() => {
  vi.unstubAllEnvs();
});
function inZone(zone: string) {
  vi.stubEnv("TZ", zone);
}

describe("parseTime", () => {
  it.each([
    ["2026-08-12T09:05:00Z", Date.UTC(2026, 7, 12, 9, 5, 0)],
    ["2026-08-12T09:05:00.250z", Date.UTC(2026, 7, 12, 9, 5, 0, 250)],
    ["2026-08-12T09:05:00+02:00", Date.UTC(2026, 7, 12, 7, 5, 0)],
    ["2026-08-12T09:05:00-0330", Date.UTC(2026, 7, 12, 12, 35, 0)],
    ["2026-08-12T09:05+05", Date.UTC(2026, 7, 12, 4, 5, 0)],
    ["2024-02-29 23:59:59Z", Date.UTC(2024, 1, 29, 23, 59, 59)],
  ])("reads %s with its offset", (text, utc) => {
    expect(parseTime(text)?.getTime()).toBe(utc);
  });

  it("takes a time without an offset as local time", () => {
    inZone("Asia/Kolkata");
    expect(parseTime("2026-08-12T09:05:00")?.getTime()).toBe(Date.UTC(2026, 7, 12, 3, 35, 0));
    expect(parseTime("2026-08-12 09:05")?.getTime()).toBe(Date.UTC(2026, 7, 12, 3, 35, 0));
  });

  it.each([
    "",
    "   ",
    "2026-08-12",
    "yesterday",
    "2026-13-01T00:00:00Z",
    "2026-02-30T00:00:00Z",
    "2026-02-29T00:00:00Z",
    "2026-08-12T24:00:00Z",
    "2026-08-12T09:60:00Z",
    "2026-08-12T09:05:00+25:00",
    "2026-08-12T09:05:00 extra",
  ])("refuses %j", (text) => {
    expect(parseTime(text)).toBeNull();
  });
});

describe("shown times", () => {
  it.each([
    // zone, stored, short local, clock, local ISO
    ["Europe/Berlin", "2026-08-12T07:05:09Z", "2026-08-12 09:05", "09:05", "2026-08-12T09:05:09+02:00"],
    ["Europe/Berlin", "2026-01-12T07:05:09Z", "2026-01-12 08:05", "08:05", "2026-01-12T08:05:09+01:00"],
    ["America/Sao_Paulo", "2026-08-12T02:30:00Z", "2026-08-11 23:30", "23:30", "2026-08-11T23:30:00-03:00"],
    ["Asia/Kolkata", "2026-08-12T00:00:00Z", "2026-08-12 05:30", "05:30", "2026-08-12T05:30:00+05:30"],
    ["America/St_Johns", "2026-01-12T12:00:00Z", "2026-01-12 08:30", "08:30", "2026-01-12T08:30:00-03:30"],
    ["UTC", "2026-08-12T09:05:00+02:00", "2026-08-12 07:05", "07:05", "2026-08-12T07:05:00+00:00"],
    ["Africa/Abidjan", "2026-08-12 09:05:00", "2026-08-12 09:05", "09:05", "2026-08-12T09:05:00+00:00"],
    ["Pacific/Chatham", "2026-01-12T00:00:00Z", "2026-01-12 13:45", "13:45", "2026-01-12T13:45:00+13:45"],
  ])("in %s, %s shows as %s / %s / %s", (zone, stored, short, clock, iso) => {
    inZone(zone);
    expect(shortLocalTime(stored)).toBe(short);
    expect(clockTime(stored)).toBe(clock);
    expect(localIsoTime(stored)).toBe(iso);
  });

  it("uses the offset in force at the moment itself, not today's", () => {
    inZone("Europe/Berlin");
    expect(localIsoTime("2026-03-29T00:59:59Z")).toBe("2026-03-29T01:59:59+01:00");
    expect(localIsoTime("2026-03-29T01:00:00Z")).toBe("2026-03-29T03:00:00+02:00");
  });

  it.each([undefined, null, "", "not a time"])("shows %j as nothing", (text) => {
    expect(shortLocalTime(text)).toBe("");
    expect(clockTime(text)).toBe("");
    expect(localIsoTime(text)).toBe("");
  });
});

describe("stamps", () => {
  it("pads every part but the year", () => {
    const now = new Date(2026, 7, 2, 9, 5, 7);
    expect(minuteStamp(now)).toBe("20260802-0905");
    expect(secondStamp(now)).toBe("20260802090507");
  });
});
