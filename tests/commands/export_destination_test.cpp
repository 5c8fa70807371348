// What no export may ever write into: the program's own files, however the
// destination leads to them, and whatever someone else does at the chosen
// path while the export opens it. Both exports, through the dispatcher.

#include "core/export_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "commands/commands_fixture.h"
#include "store/pipeline_queries.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::CommandsTest;

struct Export {
  const char* command;
  nlohmann::json args(const fs::path& dest) const {
    nlohmann::json args = {{"dest", dest.string()}};
    if (std::string_view(command) == "export_csv") args["csv"] = "Sample ID,S1\n";
    return args;
  }
};
constexpr Export kExports[] = {{"export_csv"}, {"export_logs"}};

class ExportDestinationTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    fs::create_directories(out());
    // A real database, closed again: its bytes are what must not change.
    {
      auto db = open_database();
      ASSERT_TRUE(db);
      ASSERT_TRUE(insert_file(*db, std::string(64, 'a'), "/lab/a.gcd", "a.gcd", "queued"));
      app().set_db(nullptr);
    }
    put_config(R"({"hub_url": "https://hub.example", "folders": []})");
  }

  fs::path out() const { return root() / "out"; }
  fs::path log_dir() const { return app_paths().log_dir; }
  fs::path db_file() const { return app_paths().data_dir / "nimbrel.db"; }

  // Every file of the program with its bytes.
  std::map<fs::path, std::string> program_files() const {
    std::map<fs::path, std::string> files;
    for (const fs::path& dir : {log_dir(), app_paths().data_dir, app_paths().config_dir}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path()] = testing::read_file(entry.path());
      }
    }
    return files;
  }
};

TEST_F(ExportDestinationTest, TheProgramsOwnFilesAreRefusedByBothExportsHoweverTheyAreReached) {
  const auto running_log = write_file(fs::relative(log_dir() / "nimbrel.log", root()),
                                      "2026-12-01 [x][INFO] the running log\n");
  const auto rotated_log = write_file(
      fs::relative(log_dir() / "nimbrel_2026-11-30_10-00-00.log", root()), "rotated\n");
  // The files SQLite keeps beside the database while it works.
  std::vector<fs::path> database = {db_file()};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side = db_file().string() + suffix;
    write_file(fs::relative(side, root()), std::string("SQLite's ") + suffix);
    database.push_back(side);
  }
  const fs::path config = config_file();

  struct Target {
    std::string name;
    fs::path file;
    const char* is;
  };
  std::vector<Target> targets = {
      {"the running log", running_log, "a log file"},
      {"a rotated log", rotated_log, "a log file"},
      {"the settings", config, "the settings file"},
  };
  for (const fs::path& file : database) {
    targets.push_back({file.filename().string(), file, "the database"});
  }

  struct Case {
    std::string what;
    fs::path dest;
    const char* is;
  };
  std::vector<Case> cases;
  for (const Target& target : targets) {
    const fs::path link = out() / ("link to " + target.file.filename().string());
    fs::create_symlink(target.file, link);
    const fs::path second_name = out() / ("second name of " + target.file.filename().string());
    fs::create_hard_link(target.file, second_name);
    cases.push_back({target.name, target.file, target.is});
    cases.push_back({"a link to " + target.name, link, target.is});
    cases.push_back({"a second name of " + target.name, second_name, target.is});
  }

  const auto before = program_files();
  ASSERT_EQ(before.size(), 7u);
  for (const Export& exporter : kExports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(exporter.command) + " to " + c.what);
      EXPECT_EQ(error(exporter.command, exporter.args(c.dest)),
                c.dest.string() + " is " + c.is + " of Nimbrel; choose another file");
      EXPECT_EQ(program_files(), before) << "nothing of the program's is changed";
      EXPECT_TRUE(fs::exists(c.dest)) << "nothing is removed";
    }
  }
  for (const Case& c : cases) {
    if (c.dest.parent_path() == out() && c.what.starts_with("a link")) {
      EXPECT_TRUE(fs::is_symlink(c.dest)) << c.what;
    }
  }
  // The database still opens with its row.
  auto db = open_database();
  ASSERT_TRUE(db);
  auto exists = sha_exists(*db, std::string(64, 'a'));
  ASSERT_TRUE(exists.has_value()) << exists.error();
  EXPECT_TRUE(*exists);
  EXPECT_EQ(load_config(app())->hub_url, "https://hub.example");
}

TEST_F(ExportDestinationTest, ALinkToNothingIsNotFollowedAndAnOrdinaryFileIsReplaced) {
  write_file(fs::relative(log_dir() / "nimbrel.log", root()), "log\n");
  const fs::path nowhere = out() / "nowhere.csv";
  const fs::path dangling = out() / "dangling";
  fs::create_symlink(nowhere, dangling);
  const fs::path earlier = write_file("out/earlier", std::string(10000, 'x'));
  const fs::path link_to_earlier = out() / "link to earlier";
  fs::create_symlink(earlier, link_to_earlier);
  for (const Export& exporter : kExports) {
    SCOPED_TRACE(exporter.command);
    EXPECT_EQ(error(exporter.command, exporter.args(dangling)),
              dangling.string() + " is a link to a file that does not exist; choose another file");
    EXPECT_FALSE(fs::exists(nowhere)) << "nothing is created where the link points";
    EXPECT_TRUE(fs::is_symlink(dangling));
    // A user's own file, and a link the user chose to it, are replaced whole.
    for (const fs::path& dest : {earlier, link_to_earlier}) {
      EXPECT_EQ(ok(exporter.command, exporter.args(dest)), nullptr);
      const std::string written = testing::read_file(earlier);
      EXPECT_TRUE(written == "Sample ID,S1\n" || written.starts_with("PK\3\4")) << written.size();
      write_file("out/earlier", std::string(10000, 'x'));
    }
    EXPECT_TRUE(fs::is_symlink(link_to_earlier));
  }
}

// Someone who can write in the chosen folder plants a link to the running
// log at the destination and removes it again, as fast as they can, while
// the exports run. Whatever each export answers, the log is never written.
TEST_F(ExportDestinationTest, ALinkRacedIntoTheDestinationNeverLetsAnExportWriteTheLog) {
  constexpr int kCallsPerExport = 10'000;
  const std::string log_text = "2026-12-01 [x][INFO] the running log\n";
  const auto running_log = write_file(fs::relative(log_dir() / "nimbrel.log", root()), log_text);
  const fs::path dest = out() / "race";

  std::atomic<bool> done{false};
  std::atomic<long> planted{0};
  std::thread planter([&] {
    while (!done.load()) {
      if (::symlink(running_log.c_str(), dest.c_str()) == 0) planted.fetch_add(1);
      ::unlink(dest.c_str());
    }
  });

  int calls = 0;
  std::map<std::string, int> answers;
  std::string overwritten;
  for (const Export& exporter : kExports) {
    for (int i = 0; i < kCallsPerExport && overwritten.empty(); ++i) {
      auto reply = call(exporter.command, exporter.args(dest));
      ++calls;
      ASSERT_TRUE(reply.has_value());
      std::string answer = *reply ? "written" : reply->error();
      if (answer.starts_with(dest.string())) answer.replace(0, dest.string().size(), "{dest}");
      ++answers[std::string(exporter.command) + ": " + answer];
      if (testing::read_file(running_log) != log_text) {
        overwritten = std::string(exporter.command) + " call " + std::to_string(i + 1) +
                      " (answer: " + answer + ")";
      }
    }
  }
  done = true;
  planter.join();

  for (const auto& [answer, count] : answers) std::cout << count << " x " << answer << "\n";
  std::cout << planted.load() << " links planted\n";
  EXPECT_EQ(overwritten, "") << "the log was overwritten";
  EXPECT_EQ(calls, 2 * kCallsPerExport);
  EXPECT_EQ(testing::read_file(running_log), log_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(log_dir()), fs::directory_iterator()), 1)
      << "nothing added to the logs";
  // Every answer is a success or one of the refusals of a destination that
  // changes under the export (when the link vanished between the two looks
  // at it, it was a link to nothing, as far as the export could tell).
  for (const auto& [answer, count] : answers) {
    EXPECT_THAT(answer,
                ::testing::AnyOf(
                    ::testing::EndsWith(": written"),
                    ::testing::EndsWith(": {dest} is a log file of Nimbrel; choose another file"),
                    ::testing::EndsWith(": {dest} changed while Nimbrel was opening it; choose "
                                        "another file"),
                    ::testing::EndsWith(": {dest} is a link to a file that does not exist; choose "
                                        "another file")));
  }
}

}  // namespace
}  // namespace nimbrel
