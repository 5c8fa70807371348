#pragma once
// Binding of positional parameters for the store's statements: text as
// TEXT, a flag as INTEGER 1 or 0, an integer as INTEGER, an absent value as
// NULL. Used under the Db lock by whichever thread holds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

namespace nimbrel {

inline void bind_text(SQLite::Statement& statement, int index, std::string_view value) {
  // SQLiteCpp copies the bytes (SQLITE_TRANSIENT), so the view may be
  // short-lived.
  statement.bind(index, std::string(value));
}

inline void bind_optional_text(SQLite::Statement& statement, int index,
                               const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

inline void bind_optional_integer(SQLite::Statement& statement, int index,
                                  const std::optional<std::int64_t>& value) {
  if (value) {
    statement.bind(index, static_cast<std::int64_t>(*value));
  } else {
    statement.bind(index);
  }
}

inline void bind_optional_flag(SQLite::Statement& statement, int index,
                               const std::optional<bool>& value) {
  if (value) {
    statement.bind(index, static_cast<std::int64_t>(*value ? 1 : 0));
  } else {
    statement.bind(index);
  }
}

}  // namespace nimbrel
