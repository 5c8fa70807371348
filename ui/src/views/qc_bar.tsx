import { shortestDecimal } from "../format/number";

// Where the band and the mark of a QC bar sit, in percent of the track's
// width. The scale runs from the lower of low and value to the higher of
// high and value, so a value outside its range stretches the scale and its
// mark lands at an end of the track.
export function qcGeometry(low: number, high: number, value: number) {
  const lo = Math.min(low, value);
  const span = Math.max(high, value) - lo || 1;
  const pos = (x: number) => ((x - lo) / span) * 100;
  return { bandLeft: pos(low), bandWidth: Math.max(1, pos(high) - pos(low)), mark: pos(value) };
}

export function QcBar({ low, high, value, passed }: { low: number; high: number; value: number; passed: boolean }) {
  const { bandLeft, bandWidth, mark } = qcGeometry(low, high, value);
  const text = `range ${shortestDecimal(low)}–${shortestDecimal(high)}, measured ${shortestDecimal(value)}`;
  return (
    <div class="qc-bar" title={text} role="img" aria-label={text}>
      <div class="qc-band" style={{ left: `${bandLeft}%`, width: `${bandWidth}%` }} />
      {/* The colour tells the verdict, wherever the mark lands. */}
      <div class={passed === true ? "qc-mark qc-pass" : "qc-mark qc-fail"} style={{ left: `${mark}%` }} />
    </div>
  );
}
