#pragma once
// A real "nimbrel.db" for tests that drive the workers through an App.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "core/app.h"
#include "store/db.h"

namespace nimbrel::testing {

// Opens (creating) the database in the App's data folder, puts it in the
// App's Db slot and gives the shared handle, or the error text.
inline std::expected<std::shared_ptr<Db>, std::string> open_test_db(App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto connection = open_db(*dir);
  if (!connection) return std::unexpected(connection.error());
  auto db = std::make_shared<Db>(std::move(*connection));
  app.set_db(db);
  return db;
}

}  // namespace nimbrel::testing
