// The hub token against the session's real keyring (gnome-keyring through
// the Secret Service), run inside scripts/test-session.

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "shell/linux/secret_store.h"
#include "store/keyring_lock.h"
#include "store/token_store.h"
#include "support/sandbox.h"

extern char** environ;

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// ------------------------------------------------------------ child probe
//
// libsecret and GDBus keep one bus connection per process, so a store that
// cannot be reached is tried in a fresh process: the test runs this same
// program with NIMBREL_TOKEN_PROBE set and another session bus address, and
// this hook answers before any test starts.

[[gnu::constructor]] void answer_token_probe() {
  if (std::getenv("NIMBREL_TOKEN_PROBE") == nullptr) return;
  SecretServiceStore store;
  NullEventSink sink;
  PlatformServices services;
  services.credentials = &store;
  const App app(AppPaths{}, sink, services);
  auto token = get_token(app);
  auto stored = store_token(app, "probe-token");
  auto deleted = delete_token(app);
  std::printf("get: %s\nstore: %s\ndelete: %s\n", token ? "ok" : token.error().c_str(),
              stored ? "ok" : stored.error().c_str(), deleted ? "ok" : deleted.error().c_str());
  // _Exit below does not flush stdio buffers, so without this flush the lines written into the
  // parent's pipe could be lost.
  std::fflush(stdout);
  // _Exit ends the process at once with status 0, so static destructors and the test runner never
  // run and the child's output is only these three lines.
  std::_Exit(0);
}

// Runs argv with extra environment entries and returns its standard output.
std::string run_capturing(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env, pid_t* keep_running = nullptr) {
  // Extra entries come first; an inherited entry is dropped when an extra entry has the same text
  // up to and including '=', so "DBUS_SESSION_BUS_ADDRESS=unix:path=/d/no-bus" replaces the
  // inherited bus address while HOME passes through unchanged.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const bool overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& x) {
      return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    });
    if (!overridden) env_text.push_back(entry);
  }
  // envp and argp point into the buffers of env_text and args, so those vectors must not change
  // until posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  // Failures come back as text in place of output, so callers matching expected lines fail and
  // show this text.
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end and its copy of the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // After the actions are freed the parent closes its own write end; while the parent held it,
  // read would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::string("spawn failed: ") + std::strerror(spawned);
  }

  // A long-running child (the private bus) is read up to its first line and
  // left running; any other child is read to the end and reaped.
  std::string text;
  char c = 0;
  // One byte at a time so that, with keep_running, reading stops right after the first newline and
  // nothing beyond it is consumed.
  while (::read(out[0], &c, 1) == 1) {
    text += c;
    if (keep_running != nullptr && c == '\n') break;
  }
  ::close(out[0]);
  // The pid is handed out only when the spawn succeeded, and the caller must then stop and reap
  // the child; every other child is reaped here so no zombie is left.
  if (keep_running != nullptr) {
    *keep_running = pid;
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return text;
}

// A private session bus on which nothing provides the Secret Service.
class BusWithoutServices {
 public:
  explicit BusWithoutServices(const fs::path& dir) {
    // The services directory exists but stays empty, so the bus finds no .service file for any
    // name it is asked to start, the Secret Service included.
    fs::create_directories(dir / "services");
    const fs::path config = dir / "bus.conf";
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(config.c_str(), "w"),
                                                       &std::fclose);
    // The bus listens on a new socket inside dir, and the default policy allows every send and
    // name ownership, so clients can connect and talk to the daemon.
    std::fprintf(file.get(),
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                 "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=%s</listen>\n"
                 "  <servicedir>%s</servicedir>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                 "  </policy>\n</busconfig>\n",
                 dir.c_str(), (dir / "services").c_str());
    // Closing flushes the config to disk before the daemon reads it.
    file.reset();
    // --nofork keeps the daemon as the spawned child so pid_ can stop it; --print-address writes
    // the bus address as the first line, which run_capturing returns while the daemon keeps
    // running, and the loop below strips its newline.
    address_ = run_capturing({"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                              "--nofork", "--print-address"},
                             {}, &pid_);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  // Copies are deleted so only one object signals and reaps the daemon.
  BusWithoutServices(const BusWithoutServices&) = delete;
  BusWithoutServices& operator=(const BusWithoutServices&) = delete;
  ~BusWithoutServices() {
    // pid_ stays -1 when the spawn failed, so then nothing is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Starts with "unix:" when the daemon came up; otherwise it is empty or holds the spawn error
  // text.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// ------------------------------------------------------------ direct access
//
// The tests look at the keyring with libsecret itself: to see the stored
// item's form and to plant a second item that our store would never create.

// Matches on service and user alone, so the helpers also see and clear items
// that another tool made under another schema name.
SecretSchema token_schema(const char* name = "com.quessel.nimbrel") {
  // Value-initialization leaves the unused attribute slots zeroed, which ends the attribute list
  // after the two set below.
  SecretSchema schema{};
  schema.name = name;
  // With this flag the schema name is left out of lookups, so items stored under any schema name
  // with the same two attributes match.
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = SecretSchemaAttribute{"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Deleter that lets Attributes drop the table when it goes out of scope.
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes token_attributes() {
  // Made with no key or value free functions, so the literal strings inserted below are never
  // freed by the table; the const_casts only fit g_hash_table_insert's signature.
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>("com.quessel.nimbrel"));
  g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>("hub-token"));
  return table;
}

// Shared deleter for the libsecret objects held in unique_ptr below.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// SECRET_SERVICE_OPEN_SESSION sets up the transfer session needed to pass secret values.
std::unique_ptr<SecretService, ObjectUnref> session_service() {
  GError* error = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  // A connection error becomes a non-fatal test failure, and the returned pointer may then be
  // null.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return service;
}

// Label and attributes of every item that carries the token's attributes.
struct ItemView {
  // Each field holds an attribute value as text, or "(none)" where the item lacks that attribute.
  std::string label;
  std::string schema;
  std::string service;
  std::string user;
};

std::vector<ItemView> token_items() {
  auto service = session_service();
  const SecretSchema schema = token_schema();
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns every matching item rather than only the first; without load or
  // unlock flags only labels and attributes are read.
  GList* items = secret_service_search_sync(service.get(), &schema, token_attributes().get(),
                                            SECRET_SEARCH_ALL, nullptr, &error);
  std::vector<ItemView> views;
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return views;
  }
  // Each node holds a SecretItem reference owned by the list.
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    gchar* label = secret_item_get_label(item);
    // Both getters return new copies, released at the end of this iteration.
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto attribute = [&](const char* key) {
      const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
      return std::string(value != nullptr ? value : "(none)");
    };
    // xdg:schema holds the schema name the item was stored under.
    views.push_back({label, attribute("xdg:schema"), attribute("service"), attribute("user")});
    g_hash_table_unref(attributes);
    g_free(label);
  }
  // Frees the list and drops the item reference held by each node.
  g_list_free_full(items, g_object_unref);
  return views;
}

void remove_all_token_items() {
  auto service = session_service();
  const SecretSchema schema = token_schema();
  GError* error = nullptr;
  // Deletes every item carrying both attributes, whatever its schema name, so each test starts and
  // ends without a token.
  secret_service_clear_sync(service.get(), &schema, token_attributes().get(), nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

// An item with the token's attributes made behind our store's back: a second
// one next to ours is what another program writing the same attributes
// without replacing would leave; one under another schema name is what a
// tool like secret-tool makes.
void plant_item(const char* schema_name = "com.quessel.nimbrel",
                const char* secret = "planted") {
  auto service = session_service();
  GError* error = nullptr;
  // Planted items go into the default collection.
  std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  // The message operand is evaluated only when the assertion fails, that is only when error is
  // set.
  ASSERT_EQ(error, nullptr) << error->message;
  const SecretSchema schema = token_schema(schema_name);
  // Length -1 takes the length from the terminating nul.
  SecretValue* value = secret_value_new(secret, -1, "text/plain");
  // SECRET_ITEM_CREATE_NONE does not replace an item with the same attributes, so this adds a new
  // item even when the store's own item exists.
  std::unique_ptr<SecretItem, ObjectUnref> item(
      secret_item_create_sync(collection.get(), &schema, token_attributes().get(), "planted",
                              value, SECRET_ITEM_CREATE_NONE, nullptr, &error));
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

// ------------------------------------------------------------ the tests

class TokenStoreSessionTest : public testing::SandboxedTest {
 protected:
  // Order matters: sandbox first, then the keyring lock must be held, then leftover items are
  // cleared, and only then is the App built against the real store.
  void SetUp() override {
    SandboxedTest::SetUp();
    // Without the lock the test stops here, before the keyring is touched.
    ASSERT_TRUE(lock_.held());
    remove_all_token_items();
    PlatformServices services;
    services.credentials = &store_;
    // The App needs the sandbox's paths, so it can only be built after SandboxedTest::SetUp.
    app_.emplace(app_paths(), sink_, services);
  }
  void TearDown() override {
    // Clearing again leaves no token in the session for later tests.
    remove_all_token_items();
    SandboxedTest::TearDown();
  }
  const App& app() const { return *app_; }

  // A read error is recorded as a failure and yields nullopt, so the caller's own comparison fails
  // as well.
  std::optional<std::string> token() {
    auto read = get_token(app());
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

 private:
  // Declared first, so it is constructed before and destroyed after the other members.
  testing::KeyringLock lock_;
  SecretServiceStore store_;
  NullEventSink sink_;
  // Optional so construction can wait until SetUp; declared last, so it is destroyed before store_
  // and sink_, which it was given.
  std::optional<App> app_;
};

TEST_F(TokenStoreSessionTest, StoresReadsReplacesAndDeletesOneItem) {
  // An empty keyring reads as no token, not as an error.
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(delete_token(app())) << "deleting a missing entry succeeds";

  ASSERT_TRUE(store_token(app(), "first-token"));
  EXPECT_EQ(token(), "first-token");
  ASSERT_TRUE(store_token(app(), "second-token"));
  EXPECT_EQ(token(), "second-token");

  const auto items = token_items();
  ASSERT_EQ(items.size(), 1u) << "a second store replaces, it does not add";
  // Label, schema name and the two attributes of the one item left after two stores.
  EXPECT_EQ(items[0].label, "Nimbrel hub token");
  EXPECT_EQ(items[0].schema, "com.quessel.nimbrel");
  EXPECT_EQ(items[0].service, "com.quessel.nimbrel");
  EXPECT_EQ(items[0].user, "hub-token");

  ASSERT_TRUE(delete_token(app()));
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(token_items().empty());
  // A second delete after the item is gone still succeeds.
  EXPECT_TRUE(delete_token(app()));
}

TEST_F(TokenStoreSessionTest, NonAsciiTokenComesBackUnchanged) {
  // Mixes two-, three- and four-byte UTF-8 sequences and ends with the DEL control byte, so the
  // secret must round-trip byte for byte.
  const std::string text = "tøkén-Ωμέγα-日本-😀\x7f";
  ASSERT_TRUE(store_token(app(), text));
  EXPECT_EQ(token(), text);
}

TEST_F(TokenStoreSessionTest, Accepts1280CodeUnitsAndRefuses1281) {
  std::string longest;
  for (int i = 0; i < 640; ++i) longest += i % 2 == 0 ? "ab" : "😀";  // 320*2 + 320*2 units
  ASSERT_TRUE(store_token(app(), longest));
  EXPECT_EQ(token(), longest);

  // 1281 ASCII letters are 1281 code units, one over the limit.
  auto refused = store_token(app(), std::string(1281, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attribute 'secret' is longer than platform limit of 1280 chars");
  EXPECT_EQ(token(), longest) << "a refused token leaves the stored one";
}

TEST_F(TokenStoreSessionTest, ReadsFromSeveralThreadsAtOnce) {
  // The workers and the commands read the token from their own threads.
  ASSERT_TRUE(store_token(app(), "shared-token"));
  // One slot per read: reader t writes only slots t*5 to t*5+4, so no two threads share a slot.
  std::vector<std::string> seen(4 * 5);
  {
    // The jthreads join when this block ends, so every slot is written before the comparison
    // below.
    std::vector<std::jthread> readers;
    for (std::size_t t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (std::size_t i = 0; i < 5; ++i) {
          auto read = get_token(app());
          // A failed read stores its error text, so a mismatch shows why.
          seen[t * 5 + i] = read ? read->value_or("(none)") : read.error();
        }
      });
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(4 * 5, "shared-token"));
}

TEST_F(TokenStoreSessionTest, AnItemAnotherToolMadeForTheServiceAndUserIsTheToken) {
  // The planted item has another schema name and its own secret; the store still finds it by
  // service and user alone.
  plant_item("org.freedesktop.Secret.Generic", "set-by-hand");
  EXPECT_EQ(token(), "set-by-hand");
  ASSERT_TRUE(store_token(app(), "replaced"));
  EXPECT_EQ(token(), "replaced");
  ASSERT_EQ(token_items().size(), 1u) << "the existing item was replaced, not joined";
  ASSERT_TRUE(delete_token(app()));
  EXPECT_TRUE(token_items().empty());
}

TEST_F(TokenStoreSessionTest, MoreThanOneMatchingItemIsAmbiguous) {
  ASSERT_TRUE(store_token(app(), "ours"));
  // Adds a second item with the same attributes next to the one store_token wrote.
  plant_item();
  ASSERT_EQ(token_items().size(), 2u);

  // Both entries are Secret Service object paths, listed in brackets after the count.
  const auto ambiguous =
      MatchesRegex("Entry is matched by 2 credentials: \\[/org/freedesktop/secrets/\\S+, "
                   "/org/freedesktop/secrets/\\S+\\]");
  auto read = get_token(app());
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), ambiguous);
  auto stored = store_token(app(), "other");
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error(), ambiguous);
  auto deleted = delete_token(app());
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(), ambiguous);
  EXPECT_EQ(token_items().size(), 2u) << "nothing was changed or removed";
}

TEST(TokenStoreUnreachableTest, EveryCallSaysStorageCannotBeReached) {
  // mkdtemp replaces XXXXXX in place with a unique name and creates the directory.
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-bus-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  {
    // The inner scope stops the daemon before the directory is removed.
    const BusWithoutServices bus(dir);
    ASSERT_THAT(bus.address(), StartsWith("unix:"));

    struct Case {
      const char* name;
      std::string address;
      std::string detail;  // what the store says after the common prefix
    };
    // The second address names a socket in dir that nothing created, so connecting fails before
    // any service lookup.
    const Case cases[] = {
        {"a bus on which nothing provides the service", bus.address(),
         "The name org.freedesktop.secrets was not provided by any .service files"},
        {"no bus at all", "unix:path=" + (dir / "no-bus").string(), "Could not connect: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Re-runs this binary by its absolute path; the probe hook in the child answers against
      // c.address and exits before any test runs.
      const std::string out = run_capturing(
          {fs::read_symlink("/proc/self/exe").string()}, {"NIMBREL_TOKEN_PROBE=1", "DBUS_SESSION_BUS_ADDRESS=" + c.address});
      // Only the start of the detail is fixed; the connect error after "Could not connect: "
      // varies, which is why HasSubstr is used.
      const std::string prefix = "Couldn't access platform secure storage: " + c.detail;
      EXPECT_THAT(out, HasSubstr("get: " + prefix)) << out;
      EXPECT_THAT(out, HasSubstr("store: " + prefix)) << out;
      EXPECT_THAT(out, HasSubstr("delete: " + prefix)) << out;
    }
  }
  // The error_code overload keeps a removal failure from throwing at the end of the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nimbrel
