/*
 * Reads rows of table files from prepared statements strictly by storage class, and writes them
 * back out as JSON text. The private column readers report a bad value by throwing ColumnError
 * with a formatted message. The public functions catch both that and SQLite exceptions and return
 * the text through std::expected, so no exception leaves them. map_file_row reads fixed positions
 * 0 to 18, so every statement it is given must select FILE_COLUMNS in that order. The JSON writers
 * append into one string, with keys in field order.
 */
#include "store/file_row.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <iterator>

#include "core/json_text.h"
#include "core/utf8.h"

namespace nimbrel {
namespace {

// The texts of the storage classes as they appear in read errors.
std::string_view storage_class_name(int type) {
  // Any code other than the four value classes, SQLITE_NULL included, maps to "Null".
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A read error that stops a row; carried out of the column readers by
// exception so that map_file_row stays one straight list of fields.
struct ColumnError {
  std::string text;
};

// Falls back to "?" when the name lookup throws, so building an error message cannot raise a
// second, different exception.
std::string column_name(const SQLite::Statement& statement, int index) {
  try {
    return statement.getColumnName(index);
  } catch (const SQLite::Exception&) {
    return "?";
  }
}

[[noreturn]] void wrong_type(const SQLite::Statement& statement, int index, int type) {
  // For example, a REAL in column 16 named attempts gives "Invalid column type Real at index: 16,
  // name: attempts".
  throw ColumnError{fmt::format("Invalid column type {} at index: {}, name: {}",
                                storage_class_name(type), index, column_name(statement, index))};
}

std::optional<std::string> read_optional_text(const SQLite::Statement& statement, int index) {
  const SQLite::Column column = statement.getColumn(index);
  const int type = column.getType();
  // NULL is the only value that yields an empty result. Integers, reals and blobs are errors,
  // never converted to text.
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) wrong_type(statement, index, type);
  std::string value = column.getString();
  // Bytes that are not valid UTF-8 stop the row rather than being replaced or passed on.
  if (!is_valid_utf8(value)) {
    throw ColumnError{fmt::format("Conversion error from type Text at index: {}, name: {}: "
                                  "invalid UTF-8",
                                  index, column_name(statement, index))};
  }
  return value;
}

std::string read_text(const SQLite::Statement& statement, int index) {
  // NULL is rejected here first, so the dereference below never meets an empty optional. The call
  // below repeats the type check and also checks the UTF-8.
  if (statement.getColumn(index).getType() == SQLITE_NULL) {
    wrong_type(statement, index, SQLITE_NULL);
  }
  return *read_optional_text(statement, index);
}

std::optional<std::int64_t> read_optional_integer(const SQLite::Statement& statement, int index) {
  const SQLite::Column column = statement.getColumn(index);
  const int type = column.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) wrong_type(statement, index, type);
  return column.getInt64();
}

// Unlike the optional reader, NULL reaches wrong_type and is reported as type Null.
std::int64_t read_integer(const SQLite::Statement& statement, int index) {
  const SQLite::Column column = statement.getColumn(index);
  const int type = column.getType();
  if (type != SQLITE_INTEGER) wrong_type(statement, index, type);
  return column.getInt64();
}

std::optional<bool> read_optional_flag(const SQLite::Statement& statement, int index) {
  const auto value = read_optional_integer(statement, index);
  if (!value) return std::nullopt;
  // Any nonzero integer, such as 2 or -1, counts as true. A REAL such as 1.0 fails in the integer
  // reader instead.
  return *value != 0;
}

std::expected<void, std::string> check_parameter_count(const SQLite::Statement& statement,
                                                       int bound_parameters) {
  // Only the count is compared, not which parameters were bound. For example, a statement using ?1
  // and ?2 with bound_parameters 1 fails with "Got 1, needed 2" before any step runs.
  const int expected = statement.getBindParameterCount();
  if (expected != bound_parameters) {
    return std::unexpected(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", bound_parameters,
        expected));
  }
  return {};
}


}  // namespace

std::expected<FileRow, std::string> map_file_row(SQLite::Statement& statement) {
  try {
    // The row is filled one field at a time. The first ColumnError abandons it, so a partly read
    // row is never returned.
    FileRow row;
    row.sha256 = read_text(statement, 0);
    row.path = read_text(statement, 1);
    row.filename = read_text(statement, 2);
    row.status = read_text(statement, 3);
    row.job_id = read_optional_text(statement, 4);
    row.sample_name = read_optional_text(statement, 5);
    row.sample_type = read_optional_text(statement, 6);
    row.qc_passed = read_optional_flag(statement, 7);
    row.lims_order_id = read_optional_integer(statement, 8);
    row.batch_name = read_optional_text(statement, 9);
    row.batch_row = read_optional_integer(statement, 10);
    row.vial = read_optional_text(statement, 11);
    row.injection_started_at = read_optional_text(statement, 12);
    row.injection_ended_at = read_optional_text(statement, 13);
    row.error = read_optional_text(statement, 14);
    row.error_code = read_optional_text(statement, 15);
    // The schema declares attempts NOT NULL with default 0, and this reader rejects NULL outright.
    row.attempts = read_integer(statement, 16);
    row.results = read_optional_text(statement, 17);
    // Position 18 is updated_at. created_at is not part of the row.
    row.updated_at = read_text(statement, 18);
    return row;
  } catch (const ColumnError& e) {
    return std::unexpected(e.text);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<FileRow>, std::string> collect_file_rows(SQLite::Statement& statement,
                                                                   int bound_parameters) {
  if (auto checked = check_parameter_count(statement, bound_parameters); !checked) {
    return std::unexpected(checked.error());
  }
  std::vector<FileRow> rows;
  try {
    // executeStep returns false after the last row, which ends the loop. An error from
    // map_file_row discards every row already collected.
    while (statement.executeStep()) {
      auto row = map_file_row(statement);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return rows;
}

std::expected<std::vector<std::string>, std::string> collect_strings(SQLite::Statement& statement,
                                                                     int bound_parameters) {
  if (auto checked = check_parameter_count(statement, bound_parameters); !checked) {
    return std::unexpected(checked.error());
  }
  std::vector<std::string> values;
  try {
    while (statement.executeStep()) {
      // Only column 0 is read. A NULL or non-text value in any row fails the whole list.
      values.push_back(read_text(statement, 0));
    }
  } catch (const ColumnError& e) {
    return std::unexpected(e.text);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return values;
}

std::expected<std::string, std::string> read_text_column(SQLite::Statement& statement,
                                                         int index) {
  try {
    return read_text(statement, index);
  } catch (const ColumnError& e) {
    return std::unexpected(e.text);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<bool, std::string> query_exists(SQLite::Statement& statement) {
  try {
    // A query that returns no row is reported as an error rather than as false. Any nonzero
    // integer in column 0 means true.
    if (!statement.executeStep()) {
      return std::unexpected(std::string("Query returned no rows"));
    }
    return read_integer(statement, 0) != 0;
  } catch (const ColumnError& e) {
    return std::unexpected(e.text);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Writers of the JSON form's values: absent values are null.
void append_value(std::string& out, const std::string& value) { append_json_string(out, value); }
// The integer is written in decimal through fmt, appended straight onto out.
void append_value(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
void append_value(std::string& out, bool value) { out += value ? "true" : "false"; }
template <typename T>
void append_value(std::string& out, const std::optional<T>& value) {
  // An empty optional writes the JSON literal null, whatever the value type.
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

template <typename T>
void append_field(std::string& out, std::string_view key, const T& value) {
  // The key is written without escaping, which relies on every key being one of the fixed literals
  // below.
  out += '"';
  out += key;
  out += "\":";
  append_value(out, value);
}

}  // namespace

void append_file_row_json(std::string& out, const FileRow& row) {
  // The commas are placed between fields by hand, so the object has no trailing comma.
  out += '{';
  append_field(out, "sha256", row.sha256);
  out += ',';
  append_field(out, "path", row.path);
  out += ',';
  append_field(out, "filename", row.filename);
  out += ',';
  append_field(out, "status", row.status);
  out += ',';
  append_field(out, "job_id", row.job_id);
  out += ',';
  append_field(out, "sample_name", row.sample_name);
  out += ',';
  append_field(out, "sample_type", row.sample_type);
  out += ',';
  append_field(out, "qc_passed", row.qc_passed);
  out += ',';
  append_field(out, "lims_order_id", row.lims_order_id);
  out += ',';
  append_field(out, "batch_name", row.batch_name);
  out += ',';
  append_field(out, "batch_row", row.batch_row);
  out += ',';
  append_field(out, "vial", row.vial);
  out += ',';
  append_field(out, "injection_started_at", row.injection_started_at);
  out += ',';
  append_field(out, "injection_ended_at", row.injection_ended_at);
  out += ',';
  append_field(out, "error", row.error);
  out += ',';
  append_field(out, "error_code", row.error_code);
  out += ',';
  append_field(out, "attempts", row.attempts);
  out += ',';
  append_field(out, "results", row.results);
  out += ',';
  append_field(out, "updated_at", row.updated_at);
  out += '}';
}

std::string file_row_json_text(const FileRow& row) {
  std::string out;
  append_file_row_json(out, row);
  return out;
}

// An empty vector gives "[]". A comma goes before every row after the first.
std::string file_rows_json_text(const std::vector<FileRow>& rows) {
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    append_file_row_json(out, rows[i]);
  }
  out += ']';
  return out;
}

}  // namespace nimbrel
