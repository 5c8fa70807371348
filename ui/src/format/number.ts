// How the page writes numbers: measured values with two decimals, QC limits
// exactly as stored.

// An integer as its plain decimal text, any other number rounded to two
// decimals. toFixed rounds on the exact binary value of the double and takes
// the larger magnitude on a tie, so a half goes away from zero only when it
// is really a half: 0.125 (exact) gives 0.13, while 1.005 (stored as
// 1.00499999…) gives 1.00.
export function numberText(value: number): string {
  if (Number.isInteger(value)) return plainDecimal(value);
  if (!Number.isFinite(value)) return String(value);
  return value.toFixed(2);
}

// The shortest text that reads back as the same double (12, 0.5, 0.1),
// never rounded and never in exponent form: limits are shown as entered.
export function shortestDecimal(value: number): string {
  return plainDecimal(value);
}

// String() gives the shortest round-trip digits but switches to exponent
// form below 1e-6 and from 1e21; spell those digits out instead.
function plainDecimal(value: number): string {
  const text = String(value);
  const match = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!match) return text === "-0" ? "0" : text;
  const [, sign, lead, rest = "", exp] = match;
  const digits = lead + rest;
  const point = 1 + Number(exp); // position of the decimal point within digits
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}
