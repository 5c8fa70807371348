import { describe, expect, it } from "vitest";
import { numberText, shortestDecimal } from "./number";

describe("numberText", () => {
  it.each([
    [12, "12"],
    [0, "0"],
    [-0, "0"],
    [-7, "-7"],
    [3, "3"],
    [1e21, "1000000000000000000000"],
    [3.14159, "3.14"],
    [2.5, "2.50"],
    [0.1, "0.10"],
    [9.5, "9.50"],
    [1.234, "1.23"],
    // Halves go away from zero when the stored double is exactly a half…
    [0.125, "0.13"],
    [-0.125, "-0.13"],
    [0.375, "0.38"],
    // …and are judged on the stored value when it is not: 1.005 is held as
    // 1.00499999999999989…, 2.675 as 2.67499999999999982…
    [1.005, "1.00"],
    [2.675, "2.67"],
    [1.015, "1.01"],
    [1.025, "1.02"],
    [0.995, "0.99"],
    [99.999, "100.00"],
  ])("%s gives %s", (value, text) => {
    expect(numberText(value)).toBe(text);
  });
});

describe("shortestDecimal", () => {
  it.each([
    [12, "12"],
    [0.5, "0.5"],
    [0.1, "0.1"],
    [1.005, "1.005"],
    [-3.25, "-3.25"],
    [0.3333333333333333, "0.3333333333333333"],
    [1e-7, "0.0000001"],
    [1.5e-7, "0.00000015"],
    [-2.5e-8, "-0.000000025"],
    [1e21, "1000000000000000000000"],
    [1.25e22, "12500000000000000000000"],
    [-0, "0"],
  ])("%s gives %s", (value, text) => {
    expect(shortestDecimal(value)).toBe(text);
  });
});
