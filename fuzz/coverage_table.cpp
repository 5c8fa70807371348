// The edge coverage that libFuzzer steers by, for code built with g++.
//
// g++ instruments with -fsanitize-coverage=trace-pc: a call of
// __sanitizer_cov_trace_pc() at the start of every basic block, and nothing
// more. clang 14's libFuzzer no longer counts those calls (its handler only
// says the mode is unsupported; the build weakens it so this one wins) and
// expects instead a table of 8-bit counters registered at start-up. So each
// call is turned into an edge here, AFL-style: the block's return address
// hashed, combined with the previous block's, indexes a counter. Collisions
// merge some edges; with a table this size that costs little guidance.
//
// The PC table registered beside the counters is what libFuzzer's "cov:"
// figure counts; its entries are the counter indexes, not addresses, since an
// edge has none. This file is compiled without coverage (it would call
// itself) and without sanitizers (it runs on every block).

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);
}

namespace {

constexpr std::size_t kEdges = std::size_t{1} << 16;

alignas(4096) std::uint8_t counters[kEdges];
// Pairs of (pc, flags), one per counter.
std::uintptr_t pcs[2 * kEdges];

thread_local std::uintptr_t previous_block = 0;

__attribute__((constructor)) void register_table() {
  for (std::size_t i = 0; i < kEdges; ++i) {
    pcs[2 * i] = i + 1;
    pcs[2 * i + 1] = 0;  // not a function entry
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kEdges);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kEdges);
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 48;
  const std::size_t edge = (block ^ previous_block) & (kEdges - 1);
  // Shifted, so that A->B and B->A, and a block that repeats, stay apart.
  previous_block = block >> 1;
  // Saturating: a counter that wrapped to 0 would read as an edge not taken.
  if (counters[edge] != 0xFF) ++counters[edge];
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hooks for; nothing is lost by ignoring them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
