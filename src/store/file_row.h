#pragma once
// FileRow: one row of table files as the program sees it, the column list
// every row query selects, the readers shared by the queries, and the JSON
// form sent to the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace nimbrel {

inline constexpr std::string_view FILE_COLUMNS =
    "sha256, path, filename, status, job_id, sample_name, sample_type, qc_passed, "
    "lims_order_id, batch_name, batch_row, vial, injection_started_at, injection_ended_at, "
    "error, error_code, attempts, results, updated_at";

struct FileRow {
  std::string sha256;
  std::string path;
  std::string filename;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> sample_name;
  std::optional<std::string> sample_type;
  std::optional<bool> qc_passed;
  std::optional<std::int64_t> lims_order_id;
  std::optional<std::string> batch_name;
  std::optional<std::int64_t> batch_row;
  std::optional<std::string> vial;
  std::optional<std::string> injection_started_at;
  std::optional<std::string> injection_ended_at;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::int64_t attempts = 0;
  std::optional<std::string> results;
  std::string updated_at;

  bool operator==(const FileRow&) const = default;
};

// Reads result columns 0..18 of the statement's current row strictly by
// storage class; the error names the column's position, name and the type
// found.
std::expected<FileRow, std::string> map_file_row(SQLite::Statement& statement);

// Runs a prepared statement that selects FILE_COLUMNS with the given number
// of bound parameters (checked against what the statement expects) and
// returns every row; the first error drops the list.
std::expected<std::vector<FileRow>, std::string> collect_file_rows(SQLite::Statement& statement,
                                                                   int bound_parameters);
// Same for a statement selecting one text column.
std::expected<std::vector<std::string>, std::string> collect_strings(SQLite::Statement& statement,
                                                                     int bound_parameters = 0);
// Reads result column `index` of the current row as TEXT holding valid
// UTF-8; NULL or another storage class is an error.
std::expected<std::string, std::string> read_text_column(SQLite::Statement& statement, int index);
// Steps once and reads column 0 as an integer flag.
std::expected<bool, std::string> query_exists(SQLite::Statement& statement);

// The JSON form: 19 keys in field order, results as a JSON string, absent
// values as null. Written directly as text: the file list sends up to 200
// rows with their results on every refresh of the window.
void append_file_row_json(std::string& out, const FileRow& row);
std::string file_row_json_text(const FileRow& row);
std::string file_rows_json_text(const std::vector<FileRow>& rows);

}  // namespace nimbrel
