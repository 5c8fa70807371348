// Prints the size of the built script and stylesheet and fails the build when
// together they pass the page's budget: the page is embedded in the program
// and loaded on every start, so it stays small.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const BUDGET = 60 * 1024;
const assets = join(import.meta.dirname, "dist", "assets");
let total = 0;
for (const name of readdirSync(assets).sort()) {
  if (!/\.(js|css)$/.test(name)) continue;
  const size = statSync(join(assets, name)).size;
  total += size;
  console.log(`page size: ${name} ${size} bytes`);
}
console.log(`page size: script + stylesheet ${total} bytes of ${BUDGET} allowed`);
if (total > BUDGET) {
  console.error("page size: over budget");
  process.exit(1);
}
