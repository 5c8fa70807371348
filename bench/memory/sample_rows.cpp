/*
 * Builds the benchmark's recorded samples from nothing but a row index and a revision, so every
 * run produces the same rows. sample_rows gives each row its file identity and calls sample_job
 * for its content. sample_job names the injection, places it in a batch row and vial, and fills
 * the analyte panel with measured values. The revision enters only through measured, and so also
 * through the QC outcomes of control rows.
 */
#include "memory/sample_rows.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace nimbrel::bench {
namespace {

// Example: index 45 falls in batch 2 (45 / 20) as row 6 (45 % 20 + 1).
constexpr int kRowsPerBatch = 20;

struct Analyte {
  std::string_view name;
  std::string_view kind;
  std::string_view unit;
  // The centre of the spread that measured draws around.
  double typical;
};

// A volatile-acid and alcohol panel of a GC method: three group sums and
// the analytes behind them.
constexpr std::array<Analyte, 25> kPanel{{
    {"Volatile acids", "group", "", 0.62},
    {"Higher alcohols", "group", "", 310.0},
    {"Esters", "group", "", 58.0},
    {"Acetic acid", "acid", "g/L", 0.41},
    {"Formic acid", "acid", "mg/L", 12.0},
    {"Propionic acid", "acid", "mg/L", 4.2},
    {"Isobutyric acid", "acid", "mg/L", 1.8},
    {"Butyric acid", "acid", "mg/L", 2.6},
    {"Isovaleric acid", "acid", "mg/L", 1.1},
    {"Valeric acid", "acid", "mg/L", 0.35},
    {"Caproic acid", "acid", "mg/L", 3.9},
    {"Heptanoic acid", "acid", "mg/L", 0.12},
    {"Caprylic acid", "acid", "mg/L", 5.4},
    {"Lactic acid", "acid", "g/L", 1.7},
    {"Methanol", "acid", "mg/L", 96.0},
    {"Ethanol", "acid", "% vol", 12.8},
    {"Acetaldehyde", "acid", "mg/L", 41.0},
    {"Ethyl acetate", "acid", "mg/L", 52.0},
    {"Ethyl lactate", "acid", "mg/L", 18.0},
    {"Diethyl succinate", "acid", "mg/L", 6.5},
    {"1-Propanol", "acid", "mg/L", 28.0},
    {"Isobutanol", "acid", "mg/L", 47.0},
    {"2-Methyl-1-butanol", "acid", "mg/L", 61.0},
    {"3-Methyl-1-butanol", "acid", "mg/L", 174.0},
    {"Acetone", "acid", "mg/L", 0.8},
}};

// A spread of +-20 % around the typical value that depends on the row, the
// analyte and the revision, rounded to four decimals as a calculation
// service reports it.
double measured(const Analyte& analyte, int row, int analyte_index, int revision) {
  // The unsigned multiply on the next lines wraps modulo 2^32, and the shifts mix the high bits
  // into the low ones that h % 10000 keeps.
  std::uint32_t h = static_cast<std::uint32_t>(row * 7919 + analyte_index * 104729 + revision * 1299709);
  h ^= h >> 13;
  h *= 0x5bd1e995U;
  h ^= h >> 15;
  // h % 10000 runs from 0 to 9999, so factor runs from 0.8 to about 1.19996; for example, 2500
  // gives 0.9, and Acetic acid then reads 0.369.
  const double factor = 0.8 + 0.4 * static_cast<double>(h % 10000) / 10000.0;
  return std::round(analyte.typical * factor * 10000.0) / 10000.0;
}

// Indices 0, 5, 10 and so on: 40 of the 200 rows.
bool is_control(int index) { return index % 5 == 0; }
// A few injections fail in the calculation (an unreadable file).
bool is_failed(int index) { return index % 37 == 36; }

std::string utc_time(int minutes_after_start) {
  // Example: 2000 minutes gives day 2, hour 9 (2000 / 60 = 33, and 33 % 24 = 9) and minute 20.
  const int day = 1 + minutes_after_start / (24 * 60);
  const int hour = (minutes_after_start / 60) % 24;
  const int minute = minutes_after_start % 60;
  return fmt::format("2026-08-{:02}T{:02}:{:02}:00Z", day, hour, minute);
}

}  // namespace

nlohmann::json sample_job(int index, int revision) {
  const int batch = index / kRowsPerBatch;
  const int row = index % kRowsPerBatch + 1;
  const bool control = is_control(index);
  const int start = index * 35;  // one injection every 35 minutes
  nlohmann::json job = {
      {"sampleName", control ? fmt::format("QC-{:04}", 3100 + index) : fmt::format("W-2026-{:05}", 18400 + index)},
      {"type", control ? "control" : "sample"},
      {"batchName", fmt::format("2026-08-{:02} volatile acids.gcb", 1 + batch)},
      {"batchRow", row},
      {"vial", fmt::format("1:{},{}", static_cast<char>('A' + row / 10), row % 10 + 1)},
      {"injectionStartedAt", utc_time(start)},
      {"injectionEndedAt", utc_time(start + 28)},
  };
  // Returns before any results, so a failed job has no results, qcPassed or limsOrderId.
  if (is_failed(index)) {
    job["status"] = "failed";
    job["error"] = "The GCD file could not be read: unexpected end of the chromatogram stream";
    job["errorCode"] = "GCD_UNREADABLE";
    return job;
  }
  nlohmann::json results = nlohmann::json::array();
  bool all_passed = true;
  for (std::size_t a = 0; a < kPanel.size(); ++a) {
    const Analyte& analyte = kPanel[a];
    nlohmann::json entry = {{"name", analyte.name}, {"kind", analyte.kind},
                            {"value", measured(analyte, index, static_cast<int>(a), revision)}};
    if (!analyte.unit.empty()) entry["unit"] = analyte.unit;
    // Only acid-kind entries get limits; group sums have no unit and no QC. The limits are ±15 %
    // while values spread ±20 %, so some controls fail; for a typical value of 12.0 the limits are
    // 10.2 to 13.8.
    if (control && analyte.kind == "acid") {
      const double low = std::round(analyte.typical * 0.85 * 1000.0) / 1000.0;
      const double high = std::round(analyte.typical * 1.15 * 1000.0) / 1000.0;
      const double value = entry["value"].get<double>();
      const bool passed = value >= low && value <= high;
      all_passed = all_passed && passed;
      entry["qc"] = {{"low", low}, {"high", high}, {"passed", passed}};
    }
    results.push_back(std::move(entry));
  }
  job["results"] = std::move(results);
  if (control) {
    // Controls are checked, not reported to the LIMS.
    job["status"] = "skipped_lims";
    job["qcPassed"] = all_passed;
  } else {
    job["status"] = "filled";
    job["limsOrderId"] = 880000 + index;
  }
  return job;
}

std::vector<SampleRow> sample_rows(int revision) {
  std::vector<SampleRow> rows;
  rows.reserve(kSampleRows);
  for (int i = 0; i < kSampleRows; ++i) {
    SampleRow row;
    // A 64-digit hex field made from the index, so each row's key is distinct.
    row.sha256 = fmt::format("{:064x}", 0x5eed0000U + static_cast<unsigned>(i));
    row.filename = fmt::format("INJ{:05}.gcd", 40000 + i);
    row.path = fmt::format("/srv/gc1/results/{}", row.filename);
    row.job_id = fmt::format("job-{:06}", 700000 + i);
    // Every row gets the same revision; drive_refreshes instead calls sample_job with a revision
    // for one row at a time.
    row.job = sample_job(i, revision);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nimbrel::bench
