// Notifications against the session's real notification server
// (python3-dbusmock's notification daemon), run inside scripts/test-session.
// What the server received is read back over D-Bus from the mock's record
// of its method calls.

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.h"
#include "events/job_update.h"
#include "hub/records.h"
#include "shell/linux/notifier.h"
#include "store/db.h"
#include "store/pipeline_queries.h"
#include "support/recording_sink.h"
#include "support/sandbox.h"
#include "support/test_db.h"

namespace nimbrel {
namespace {

// One Notify call as the server saw it.
struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<std::string> desktop_entry;
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Calls a method of one of the notification server's interfaces; the
// reply, or the failure's text in *error.
VariantPtr call_server(const char* interface, const char* method, GVariant* args,
                       const GVariantType* reply_type, std::string* error) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> bus_error(raw);
  if (!bus) {
    *error = bus_error ? bus_error->message : "no session bus";
    return nullptr;
  }
  raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", interface,
      method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> call_error(raw);
  if (!reply) *error = call_error ? call_error->message : "no reply";
  return reply;
}

// A method of the mock's control interface.
VariantPtr call_mock(const char* method, GVariant* args, const GVariantType* reply_type,
                     std::string* error) {
  return call_server("org.freedesktop.DBus.Mock", method, args, reply_type, error);
}

std::vector<NotifyCall> received_notifications() {
  std::string error;
  VariantPtr reply = call_mock("GetMethodCalls", g_variant_new("(s)", "Notify"),
                               G_VARIANT_TYPE("(a(tav))"), &error);
  EXPECT_TRUE(reply) << error;
  std::vector<NotifyCall> calls;
  if (!reply) return calls;
  VariantPtr list(g_variant_get_child_value(reply.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
    VariantPtr entry(g_variant_get_child_value(list.get(), i));
    VariantPtr args(g_variant_get_child_value(entry.get(), 1));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, timeout
    const auto text_at = [&](gsize k) {
      VariantPtr boxed(g_variant_get_child_value(args.get(), k));
      VariantPtr value(g_variant_get_variant(boxed.get()));
      return std::string(g_variant_get_string(value.get(), nullptr));
    };
    NotifyCall call;
    call.app_name = text_at(0);
    call.summary = text_at(3);
    call.body = text_at(4);
    VariantPtr boxed_hints(g_variant_get_child_value(args.get(), 6));
    VariantPtr hints(g_variant_get_variant(boxed_hints.get()));
    VariantPtr entry_hint(
        g_variant_lookup_value(hints.get(), "desktop-entry", G_VARIANT_TYPE_STRING));
    if (entry_hint) call.desktop_entry = g_variant_get_string(entry_hint.get(), nullptr);
    calls.push_back(std::move(call));
  }
  return calls;
}

// The capabilities the session's server advertises unless a test changes
// them (python3-dbusmock's notification_daemon template); "body-markup"
// among them.
const std::vector<std::string> kTemplateCaps = {
    "body", "body-markup", "icon-static", "image/svg+xml", "private-synchronous", "append",
    "private-icon-only", "truncation"};

// Makes the server's GetCapabilities answer with caps.
void set_server_caps(const std::vector<std::string>& caps, std::string* error) {
  std::string code = "ret = [";
  for (const auto& cap : caps) code += "'" + cap + "', ";
  code += "]";
  call_mock("AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.Notifications", "GetCapabilities", "", "as",
                          code.c_str()),
            nullptr, error);
}

std::vector<std::string> server_caps() {
  std::string error;
  VariantPtr reply = call_server("org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                 G_VARIANT_TYPE("(as)"), &error);
  EXPECT_TRUE(reply) << error;
  std::vector<std::string> caps;
  if (!reply) return caps;
  VariantPtr list(g_variant_get_child_value(reply.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
    VariantPtr cap(g_variant_get_child_value(list.get(), i));
    caps.emplace_back(g_variant_get_string(cap.get(), nullptr));
  }
  return caps;
}

// The text a server shows for a body: a markup-reading server shows the
// text between the tags with the entities decoded (Pango reads it through
// GLib's markup parser, as here); any other shows the body as it is.
std::optional<std::string> shown_text(const std::string& body, bool markup) {
  if (!markup) return body;
  std::string text;
  GMarkupParser parser{};
  parser.text = [](GMarkupParseContext*, const gchar* chunk, gsize length, gpointer user,
                   GError**) { static_cast<std::string*>(user)->append(chunk, length); };
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, {}, &text, nullptr);
  const std::string wrapped = "<markup>" + body + "</markup>";
  GError* raw = nullptr;
  const bool parsed =
      g_markup_parse_context_parse(context, wrapped.data(),
                                   static_cast<gssize>(wrapped.size()), &raw) &&
      g_markup_parse_context_end_parse(context, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  g_markup_parse_context_free(context);
  if (!parsed) return std::nullopt;
  return text;
}

class NotifierSessionTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("NIMBREL_TEST_NOTIFICATION_LOG"), nullptr)
        << "run inside scripts/test-session, which starts the notification server";
    SandboxedTest::SetUp();
    std::string error;
    ASSERT_TRUE(call_mock("ClearCalls", nullptr, nullptr, &error)) << error;
  }
  void TearDown() override {
    // The next test finds the server as the session started it.
    std::string error;
    set_server_caps(kTemplateCaps, &error);
    EXPECT_TRUE(error.empty()) << error;
    SandboxedTest::TearDown();
  }

  LibnotifyNotifier notifier_;
};

// The sample name comes from the hub; whatever it holds is what the user
// reads, whether or not the server takes the body as markup. The title is
// plain text in every server.
TEST_F(NotifierSessionTest, TheBodyShowsExactlyItsTextWhetherOrNotTheServerReadsMarkup) {
  // What the session started with, and what TearDown puts back.
  ASSERT_EQ(server_caps(), kTemplateCaps);
  const std::string title = "Nimbrel \u2014 Sample <i>failed</i> & more";
  const std::string body = "A & B <b>x</b>";
  const struct {
    const char* name;
    std::vector<std::string> caps;
    bool markup;
    std::string received;
  } cases[] = {
      {"the session's server", kTemplateCaps, true, "A &amp; B &lt;b&gt;x&lt;/b&gt;"},
      {"a plain-text server", {"body", "actions"}, false, body},
      {"a server without bodies", {}, false, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    set_server_caps(c.caps, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(server_caps(), c.caps);
    ASSERT_TRUE(call_mock("ClearCalls", nullptr, nullptr, &error)) << error;

    auto shown = notifier_.show(title, body);
    ASSERT_TRUE(shown) << shown.error();

    const auto calls = received_notifications();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, title);
    EXPECT_EQ(calls[0].body, c.received);
    EXPECT_EQ(shown_text(calls[0].body, c.markup), body);
  }
}

TEST_F(NotifierSessionTest, ShowsTitleAndBodyUnderTheApplicationName) {
  auto shown = notifier_.show("Nimbrel \u2014 QC passed", "QC-1");
  ASSERT_TRUE(shown) << shown.error();
  const auto calls = received_notifications();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Nimbrel");
  EXPECT_EQ(calls[0].summary, "Nimbrel \u2014 QC passed");
  EXPECT_EQ(calls[0].body, "QC-1");
  EXPECT_EQ(calls[0].desktop_entry, "com.quessel.nimbrel");
}

// The texts of the job updater, as the desktop receives them.
TEST_F(NotifierSessionTest, JobUpdatesReachTheNotificationServer) {
  testing::RecordingSink sink;
  PlatformServices services;
  services.notifier = &notifier_;
  App app(app_paths(), sink, services);
  auto opened = testing::open_test_db(app);
  ASSERT_TRUE(opened) << opened.error();
  const std::shared_ptr<Db> db = std::move(*opened);

  const struct {
    std::string_view job_id;
    std::string_view job;
    std::string_view summary;
    std::string_view body;
  } cases[] = {
      {"j1", R"({"status":"failed","sampleName":"S-12","errorCode":"LIMS_TEMPLATE_CHANGED"})",
       "Nimbrel \u2014 Sample failed",
       "S-12 \u2014 the LIMS template changed \u2014 filling was refused"},
      {"j2", R"({"status":"filled","sampleName":"S-13","limsOrderId":4711})",
       "Nimbrel \u2014 Submitted to LIMS", "S-13 \u00b7 order 4711"},
      {"j3", R"({"status":"skipped_lims","sampleName":"QC-1","type":"control","qcPassed":false})",
       "Nimbrel \u2014 QC FAILED", "QC-1"},
  };
  for (const auto& c : cases) {
    const std::string sha = "sha-" + std::string(c.job_id);
    ASSERT_TRUE(insert_file(*db, sha, "/w/" + sha, sha, "queued"));
    ASSERT_TRUE(mark_uploaded(*db, sha, c.job_id));
    auto job = read_job(c.job);
    ASSERT_TRUE(job) << job.error();
    apply_job_update(app, c.job_id, job->status, *job);
  }
  const auto calls = received_notifications();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].app_name, "Nimbrel");
    EXPECT_EQ(calls[i].summary, cases[i].summary);
    EXPECT_EQ(calls[i].body, cases[i].body);
  }
}

}  // namespace
}  // namespace nimbrel
