/*
 * Checks how file records are read from SQLite rows and written as JSON. A typeless table named
 * loose, built from FILE_COLUMNS, lets each test store any storage class in any column.
 * map_file_row, collect_file_rows, collect_strings and query_exists then read it through a
 * SQLite::Statement. Each returns either values or an error text naming the engine's type, the
 * zero-based column index and the column name. The JSON tests build FileRow values directly, and
 * the last test reads a hand-made files table through list_files.
 */
#include "store/file_row.h"

#include <functional>
#include <map>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/window_queries.h"
#include "store_db_fixture.h"

namespace nimbrel {
namespace {

// A table with the record's 19 columns and no declared types, so every
// value keeps exactly the storage class it was written with (no affinity
// conversion, no NOT NULL): the shapes a hand-edited file can hold.
class FileRowReadTest : public testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // The table takes its column list from FILE_COLUMNS, the same list read_first selects, so
    // result columns arrive in the order map_file_row reads them and an error's index is the
    // position in that list; for example updated_at, the last of the 19, reports index 18.
    exec(fmt::format("CREATE TABLE loose ({})", FILE_COLUMNS));
  }

  // Inserts one row whose values are SQL literals, every column taken from
  // a complete, valid base row unless overridden.
  void insert_loose(const std::map<std::string, std::string>& overrides) {
    // The base row alone reads back without error, so when a test overrides only the columns it is
    // about, a failure can be blamed on the overridden value.
    std::map<std::string, std::string> values = {
        {"sha256", "'aa'"},        {"path", "'/d/a.gcd'"},
        {"filename", "'a.gcd'"},   {"status", "'calculated'"},
        {"job_id", "NULL"},        {"sample_name", "NULL"},
        {"sample_type", "NULL"},   {"qc_passed", "NULL"},
        {"lims_order_id", "NULL"}, {"batch_name", "NULL"},
        {"batch_row", "NULL"},     {"vial", "NULL"},
        {"injection_started_at", "NULL"}, {"injection_ended_at", "NULL"},
        {"error", "NULL"},         {"error_code", "NULL"},
        {"attempts", "0"},         {"results", "NULL"},
        {"updated_at", "'2024-01-01 00:00:00'"}};
    // An override replaces the base literal; a name that is not already a key is added as a new
    // entry and would name a column the table lacks, making the INSERT fail.
    for (const auto& [name, literal] : overrides) values[name] = literal;
    std::string names;
    std::string literals;
    // std::map walks its keys in sorted order, so the INSERT lists columns alphabetically; that is
    // harmless because names and literals are appended in the same pass and stay paired.
    for (const auto& [name, literal] : values) {
      names += (names.empty() ? "" : ", ") + name;
      literals += (literals.empty() ? "" : ", ") + literal;
    }
    exec(fmt::format("INSERT INTO loose ({}) VALUES ({})", names, literals));
  }

  // Reads only the first row of loose, so callers clear the table or insert a single row before
  // calling; the stepped statement is handed to map_file_row as it stands.
  std::expected<FileRow, std::string> read_first() {
    auto guard = lock_db(db());
    EXPECT_TRUE(guard);
    SQLite::Statement statement(guard->connection(),
                                fmt::format("SELECT {} FROM loose", FILE_COLUMNS));
    EXPECT_TRUE(statement.executeStep());
    return map_file_row(statement);
  }

  // bound is the number of parameters the caller claims to have bound;
  // CollectionChecksTheParameterCountBeforeRunning shows it is compared with the statement's own
  // count before any step.
  std::expected<std::vector<FileRow>, std::string> collect(const std::string& sql, int bound) {
    auto guard = lock_db(db());
    EXPECT_TRUE(guard);
    SQLite::Statement statement(guard->connection(), sql);
    return collect_file_rows(statement, bound);
  }
};

// One case of the storage-class table: literal is spliced into the INSERT for column, and a
// non-null error selects the failure branch, in which check is left null.
struct ReadCase {
  const char* name;
  const char* column;
  const char* literal;
  // Either a check of the read row or the expected error text.
  std::function<void(const FileRow&)> check;
  const char* error;
};

// Reading is strict about storage class: integer flags map nonzero to true and 0 to false, NULL in
// an optional column becomes absent, and any other class, even text holding digits or the real
// 1.0, fails with no conversion. Text must also be valid UTF-8.
TEST_F(FileRowReadTest, StorageClassRules) {
  const ReadCase cases[] = {
      {"qc 2 is true", "qc_passed", "2", [](const FileRow& r) { EXPECT_EQ(r.qc_passed, true); },
       nullptr},
      {"qc -1 is true", "qc_passed", "-1", [](const FileRow& r) { EXPECT_EQ(r.qc_passed, true); },
       nullptr},
      {"qc 0 is false", "qc_passed", "0", [](const FileRow& r) { EXPECT_EQ(r.qc_passed, false); },
       nullptr},
      {"qc NULL is absent", "qc_passed", "NULL",
       [](const FileRow& r) { EXPECT_EQ(r.qc_passed, std::nullopt); }, nullptr},
      {"largest order id", "lims_order_id", "9223372036854775807",
       [](const FileRow& r) { EXPECT_EQ(r.lims_order_id, INT64_MAX); }, nullptr},
      {"negative batch row", "batch_row", "-3",
       [](const FileRow& r) { EXPECT_EQ(r.batch_row, -3); }, nullptr},
      {"empty batch name is kept", "batch_name", "''",
       [](const FileRow& r) { EXPECT_EQ(r.batch_name, ""); }, nullptr},
      {"attempts", "attempts", "7", [](const FileRow& r) { EXPECT_EQ(r.attempts, 7); }, nullptr},
      {"NULL status", "status", "NULL", nullptr,
       "Invalid column type Null at index: 3, name: status"},
      {"integer in required text", "sha256", "12", nullptr,
       "Invalid column type Integer at index: 0, name: sha256"},
      {"NULL updated_at", "updated_at", "NULL", nullptr,
       "Invalid column type Null at index: 18, name: updated_at"},
      {"integer in optional text", "job_id", "5", nullptr,
       "Invalid column type Integer at index: 4, name: job_id"},
      {"blob in optional text", "results", "X'5B5D'", nullptr,
       "Invalid column type Blob at index: 17, name: results"},
      {"real in flag", "qc_passed", "1.0", nullptr,
       "Invalid column type Real at index: 7, name: qc_passed"},
      {"text in flag", "qc_passed", "'1'", nullptr,
       "Invalid column type Text at index: 7, name: qc_passed"},
      {"text in optional integer", "lims_order_id", "'12'", nullptr,
       "Invalid column type Text at index: 8, name: lims_order_id"},
      {"blob in optional integer", "batch_row", "X'01'", nullptr,
       "Invalid column type Blob at index: 10, name: batch_row"},
      {"real in attempts", "attempts", "1.5", nullptr,
       "Invalid column type Real at index: 16, name: attempts"},
      {"NULL attempts", "attempts", "NULL", nullptr,
       "Invalid column type Null at index: 16, name: attempts"},
      {"invalid UTF-8 text", "sample_name", "CAST(X'61FF62' AS TEXT)", nullptr,
       "Conversion error from type Text at index: 5, name: sample_name: invalid UTF-8"},
      {"overlong UTF-8 text", "filename", "CAST(X'C0AF' AS TEXT)", nullptr,
       "Conversion error from type Text at index: 2, name: filename: invalid UTF-8"},
      {"UTF-8 surrogate", "vial", "CAST(X'EDA080' AS TEXT)", nullptr,
       "Conversion error from type Text at index: 11, name: vial: invalid UTF-8"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first leaves only this case's row in the table, so read_first cannot pick up the
    // previous case's row.
    exec("DELETE FROM loose");
    insert_loose({{c.column, c.literal}});
    auto row = read_first();
    if (c.error) {
      // An ASSERT inside the loop returns from the whole test, so the cases after a failed one are
      // not run.
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error(), c.error);
    } else {
      ASSERT_TRUE(row) << row.error();
      c.check(*row);
    }
  }
}

// status (index 3) and attempts (index 16) are both bad, yet only status is named: columns are
// checked in order and reading stops at the first failure.
TEST_F(FileRowReadTest, FirstFailingColumnNamesTheError) {
  insert_loose({{"status", "NULL"}, {"attempts", "2.5"}});
  auto row = read_first();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Invalid column type Null at index: 3, name: status");
}

TEST_F(FileRowReadTest, ReadsEveryFieldInOrder) {
  insert_loose({{"job_id", "'J'"},
                {"sample_name", "'Sé'"},
                {"sample_type", "'control'"},
                {"qc_passed", "1"},
                {"lims_order_id", "42"},
                {"batch_name", "'B'"},
                {"batch_row", "3"},
                {"vial", "'V1'"},
                {"injection_started_at", "'s'"},
                {"injection_ended_at", "'e'"},
                {"error", "'err'"},
                {"error_code", "'CODE'"},
                {"attempts", "2"},
                {"results", "'[1]'"}});
  auto row = read_first();
  ASSERT_TRUE(row) << row.error();
  // The aggregate lists the fields in column order, matching the overrides above one for one; the
  // non-ASCII sample name checks that valid UTF-8 passes through unchanged.
  const FileRow expected{"aa",  "/d/a.gcd", "a.gcd", "calculated", "J",   "Sé",  "control",
                         true,  42,         "B",     3,            "V1",  "s",   "e",
                         "err", "CODE",     2,       "[1]",        "2024-01-01 00:00:00"};
  EXPECT_EQ(*row, expected);
}

// Ordering by sha256 puts the bad row second, after a row that reads cleanly; the result is still
// an error, not the rows read before it.
TEST_F(FileRowReadTest, OneBadRowFailsTheWholeCollection) {
  insert_loose({{"sha256", "'a'"}});
  insert_loose({{"sha256", "'b'"}, {"status", "NULL"}});
  insert_loose({{"sha256", "'c'"}});
  auto rows =
      collect(fmt::format("SELECT {} FROM loose ORDER BY sha256", FILE_COLUMNS), 0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Invalid column type Null at index: 3, name: status");
}

TEST_F(FileRowReadTest, CollectionChecksTheParameterCountBeforeRunning) {
  // The base row has sha256 'aa', the value bound to ?1 below, so the DELETE would match it if
  // stepped.
  insert_loose({});
  auto guard = lock_db(db());
  ASSERT_TRUE(guard);
  {
    // A statement that would delete the row if it ran.
    SQLite::Statement statement(
        guard->connection(),
        fmt::format("DELETE FROM loose WHERE sha256 = ?1 RETURNING {}", FILE_COLUMNS));
    statement.bind(1, std::string("aa"));
    // The statement has one placeholder against a declared count of 2, giving the error text with
    // both numbers.
    auto rows = collect_file_rows(statement, 2);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "Wrong number of parameters passed to query. Got 2, needed 1");
  }
  {
    // collect_strings takes no count, and the test expects it to compare zero bound values with
    // the two placeholders.
    SQLite::Statement statement(guard->connection(), "SELECT sha256 FROM loose WHERE ?1 = ?2");
    auto strings = collect_strings(statement);
    ASSERT_FALSE(strings);
    EXPECT_EQ(strings.error(), "Wrong number of parameters passed to query. Got 0, needed 2");
  }
  // A count of 1 shows neither statement above was stepped.
  SQLite::Statement count(guard->connection(), "SELECT COUNT(*) FROM loose");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 1);
}

// No rows is success, and the JSON form of an empty list is an empty array rather than null.
TEST_F(FileRowReadTest, EmptyResultGivesEmptyListAndEmptyJsonArray) {
  auto rows = collect(fmt::format("SELECT {} FROM loose", FILE_COLUMNS), 0);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(file_rows_json_text(*rows), "[]");
}

TEST_F(FileRowReadTest, CollectStringsReadsTextStrictly) {
  exec("CREATE TABLE words (w)");
  exec("INSERT INTO words VALUES ('b'), ('a')");
  auto guard = lock_db(db());
  ASSERT_TRUE(guard);
  {
    // The result is expected as b then a, so strings keep the statement's row order.
    SQLite::Statement statement(guard->connection(), "SELECT w FROM words ORDER BY w DESC");
    auto words = collect_strings(statement);
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, (std::vector<std::string>{"b", "a"}));
  }
  // The guard already held is used directly because the fixture's exec takes its own lock through
  // lock_db.
  guard->connection().exec("INSERT INTO words VALUES (NULL)");
  {
    // SQLite sorts NULL below all text, so with DESC the NULL row comes last, after b and a were
    // read; the whole result still fails.
    SQLite::Statement statement(guard->connection(), "SELECT w FROM words ORDER BY w DESC");
    auto words = collect_strings(statement);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), "Invalid column type Null at index: 0, name: w");
  }
}

// query_exists reads one integer: any nonzero value is true, no row is an error, and other classes
// fail. The name in the errors is the expression text, because SQLite names an unaliased result
// column after it.
TEST_F(FileRowReadTest, QueryExistsReadsOneIntegerFlag) {
  struct Case {
    const char* sql;
    std::optional<bool> value;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 1", true, nullptr},
      {"SELECT 5", true, nullptr},
      {"SELECT 0", false, nullptr},
      {"SELECT 1 WHERE 0", std::nullopt, "Query returned no rows"},
      {"SELECT 'yes'", std::nullopt, "Invalid column type Text at index: 0, name: 'yes'"},
      {"SELECT NULL", std::nullopt, "Invalid column type Null at index: 0, name: NULL"},
  };
  auto guard = lock_db(db());
  ASSERT_TRUE(guard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLite::Statement statement(guard->connection(), c.sql);
    auto value = query_exists(statement);
    if (c.error) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    } else {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(*value, *c.value);
    }
  }
}

// Fields are written in column order; results, though it holds JSON, is emitted as an escaped JSON
// string, and the quotes in the sample name are escaped the same way.
TEST(FileRowJson, FullRowKeepsFieldOrderAndSendsResultsAsText) {
  const FileRow row{"ab12",
                    "/data/run 1/x.gcd",
                    "x.gcd",
                    "submitted_lims",
                    "job-7",
                    "Sample \"A\"",
                    "control",
                    false,
                    9007199254740993,
                    "Run1.gcb",
                    4,
                    "V3",
                    "2024-05-01T10:00:00Z",
                    "2024-05-01T10:20:00Z",
                    "late",
                    "LIMS_TIMEOUT",
                    2,
                    R"([{"name":"T","kind":"group","value":10}])",
                    "2024-05-01 10:21:00"};
  EXPECT_EQ(
      file_row_json_text(row),
      R"({"sha256":"ab12","path":"/data/run 1/x.gcd","filename":"x.gcd","status":"submitted_lims",)"
      R"("job_id":"job-7","sample_name":"Sample \"A\"","sample_type":"control","qc_passed":false,)"
      R"("lims_order_id":9007199254740993,"batch_name":"Run1.gcb","batch_row":4,"vial":"V3",)"
      R"("injection_started_at":"2024-05-01T10:00:00Z","injection_ended_at":"2024-05-01T10:20:00Z",)"
      R"("error":"late","error_code":"LIMS_TIMEOUT","attempts":2,)"
      R"("results":"[{\"name\":\"T\",\"kind\":\"group\",\"value\":10}]",)"
      R"("updated_at":"2024-05-01 10:21:00"})");
}

// A default FileRow has every optional field empty and attempts at 0; each empty optional is
// written as null, and file_rows_json_text wraps the single object in an array.
TEST(FileRowJson, RowWithoutHubDetailsHasNullsAndZeroAttempts) {
  FileRow row;
  row.sha256 = "cd";
  row.path = "/p/y.gcd";
  row.filename = "y.gcd";
  row.status = "queued";
  row.updated_at = "2024-01-01 00:00:00";
  EXPECT_EQ(file_rows_json_text({row}),
            R"([{"sha256":"cd","path":"/p/y.gcd","filename":"y.gcd","status":"queued",)"
            R"("job_id":null,"sample_name":null,"sample_type":null,"qc_passed":null,)"
            R"("lims_order_id":null,"batch_name":null,"batch_row":null,"vial":null,)"
            R"("injection_started_at":null,"injection_ended_at":null,"error":null,)"
            R"("error_code":null,"attempts":0,"results":null,"updated_at":"2024-01-01 00:00:00"}])");
}

using FileRowQueryTest = testing::SandboxedTest;

// The file is created with a plain SQLite connection before open_db sees it, so row b can hold a
// NULL status; list_files with "all" reports that row's error instead of returning the other two
// rows.
TEST_F(FileRowQueryTest, NullStatusInAHandEditedFileFailsTheWholeList) {
  {
    // A table made without NOT NULL before the program first opened the file.
    SQLite::Database raw(root() / "nimbrel.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(
        "CREATE TABLE files (sha256 TEXT PRIMARY KEY, path TEXT, filename TEXT, status TEXT, "
        "job_id TEXT, sample_name TEXT, sample_type TEXT, qc_passed INTEGER, lims_order_id "
        "INTEGER, error TEXT, created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT "
        "(datetime('now')));"
        "INSERT INTO files (sha256, path, filename, status, created_at) VALUES "
        "('a', '/a', 'a', 'queued', '2024-01-03'), ('b', '/b', 'b', NULL, '2024-01-02'), "
        "('c', '/c', 'c', 'queued', '2024-01-01');");
  }
  // open_db is pointed at the same root, so it opens the nimbrel.db written just above.
  auto connection = open_db(root());
  ASSERT_TRUE(connection) << connection.error();
  Db db(std::move(*connection));
  // The error text matches the one map_file_row gives for the typeless table, index 3 being the
  // place of status in the record.
  auto rows = list_files(db, "all", "", "");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Invalid column type Null at index: 3, name: status");
}

}  // namespace
}  // namespace nimbrel
