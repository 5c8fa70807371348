#pragma once
// A sandboxed test with a real "nimbrel.db" opened by open_db, plus raw SQL
// access for arranging rows and reading back what the queries wrote.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "store/db.h"
#include "support/sandbox.h"

namespace nimbrel::testing {

class StoreDbTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    auto connection = open_db(root());
    ASSERT_TRUE(connection) << connection.error();
    db_ = std::make_unique<Db>(std::move(*connection));
  }

  Db& db() { return *db_; }

  // Runs SQL written by the test (arranging rows); fails the test on error.
  void exec(std::string_view sql) {
    auto guard = lock_db(db());
    ASSERT_TRUE(guard) << guard.error();
    try {
      guard->connection().exec(std::string(sql));
    } catch (const std::exception& e) {
      FAIL() << e.what() << " in: " << sql;
    }
  }

  // The first column of the first row as text, or none for NULL / no row.
  std::optional<std::string> scalar(std::string_view sql) {
    auto guard = lock_db(db());
    EXPECT_TRUE(guard) << guard.error();
    if (!guard) return std::nullopt;
    try {
      SQLite::Statement statement(guard->connection(), std::string(sql));
      if (!statement.executeStep() || statement.getColumn(0).isNull()) return std::nullopt;
      return statement.getColumn(0).getString();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " in: " << sql;
      return std::nullopt;
    }
  }

  // A row with the given hash and status; filename "<sha>.gcd".
  void add_row(std::string_view sha, std::string_view status,
               std::string_view created_at = "2024-01-01 00:00:00") {
    exec("INSERT INTO files (sha256, path, filename, status, created_at) VALUES ('" +
         std::string(sha) + "', '/data/" + std::string(sha) + ".gcd', '" + std::string(sha) +
         ".gcd', '" + std::string(status) + "', '" + std::string(created_at) + "')");
  }

  std::optional<std::string> column(std::string_view sha, std::string_view name) {
    return scalar("SELECT " + std::string(name) + " FROM files WHERE sha256 = '" +
                  std::string(sha) + "'");
  }

 private:
  std::unique_ptr<Db> db_;
};

}  // namespace nimbrel::testing
