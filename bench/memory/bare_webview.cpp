// bare_webview: the reference the memory benchmark sets beside Nimbrel. A
// GtkWindow of 620 x 640 holding a WebKitWebView with WebKit's default
// context and settings, on a trivial page that can draw a list of rows. It
// is driven through its standard input, one command a line:
//
//   render N   draws the 200 benchmark rows N times, one after the other,
//              each time with other measured values (as a refreshed list
//              of the window would be), then answers "rendered N"
//
// The page asks for each list the way Nimbrel's page does: a message to the
// native side, answered with the rows' JSON text, which the page parses.
//
// and announces "ready" once the page has loaded. Ends with its input.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/sample_rows.h"

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>
body { font: 14px system-ui, sans-serif; margin: 0; }
ul { list-style: none; margin: 0; padding: 0; }
li { display: flex; gap: 8px; padding: 6px 12px; border-bottom: 1px solid #eee; }
li div { flex: 1; min-width: 0; }
small { color: #777; }
</style></head>
<body><p>A bare web view.</p><ul id="list"></ul>
<script>
async function renderTimes(n) {
  for (let i = 0; i < n; i++) {
    render(JSON.parse(await window.webkit.messageHandlers.bare.postMessage("rows")));
  }
  window.webkit.messageHandlers.bare.postMessage("done");
}
function render(rows) {
  const items = rows.map((row) => {
    const li = document.createElement("li");
    const box = document.createElement("input");
    box.type = "checkbox";
    const text = document.createElement("div");
    const name = document.createElement("div");
    name.textContent = row.sample_name || row.filename;
    const batch = document.createElement("small");
    batch.textContent = `${row.batch_name} · row ${row.batch_row}`;
    text.append(name, batch);
    const time = document.createElement("span");
    time.textContent = new Date(row.injection_started_at).toLocaleString();
    const badge = document.createElement("span");
    badge.textContent = row.status;
    li.append(box, text, time, badge);
    return li;
  });
  document.getElementById("list").replaceChildren(...items);
  return items.length;
}
</script></body></html>)";

// The rows as the window's list receives them: the JSON text of one object
// per row with the columns of the files table, results as their JSON text.
std::string rows_json(int revision) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : nimbrel::bench::sample_rows(revision)) {
    const auto& job = row.job;
    auto text = [&](const char* key) { return job.contains(key) ? job[key] : nlohmann::json(); };
    rows.push_back({{"sha256", row.sha256},
                    {"path", row.path},
                    {"filename", row.filename},
                    {"status", job["status"]},
                    {"job_id", row.job_id},
                    {"sample_name", text("sampleName")},
                    {"sample_type", text("type")},
                    {"qc_passed", text("qcPassed")},
                    {"lims_order_id", text("limsOrderId")},
                    {"batch_name", text("batchName")},
                    {"batch_row", text("batchRow")},
                    {"vial", text("vial")},
                    {"injection_started_at", text("injectionStartedAt")},
                    {"injection_ended_at", text("injectionEndedAt")},
                    {"error", text("error")},
                    {"error_code", text("errorCode")},
                    {"attempts", 1},
                    {"results", job.contains("results") ? nlohmann::json(job["results"].dump())
                                                        : nlohmann::json()},
                    {"updated_at", "2026-08-11 09:00:00"}});
  }
  return rows.dump();
}

struct Bare {
  WebKitWebView* view = nullptr;
  int renders_asked = 0;
  int revision = 0;
};

// The page's messages: "rows" asks for the next list, "done" ends a run.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bare = *static_cast<Bare*>(data);
  char* text = jsc_value_to_string(message);
  const std::string what = text != nullptr ? text : "";
  g_free(text);
  if (what == "rows") {
    const std::string rows = rows_json(++bare.revision);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), rows.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }
  if (what == "done") {
    std::printf("rendered %d\n", bare.renders_asked);
    std::fflush(stdout);
  }
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& bare = *static_cast<Bare*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  int count = 0;
  if (line != nullptr && std::sscanf(line, "render %d", &count) == 1 && count >= 0) {
    bare.renders_asked = count;
    const std::string script = "renderTimes(" + std::to_string(count) + ")";
    webkit_web_view_evaluate_javascript(bare.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Bare bare;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 620, 640);
  WebKitUserContentManager* messages = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(messages, "bare", nullptr);
  g_signal_connect(messages, "script-message-with-reply-received::bare", G_CALLBACK(&on_message), &bare);
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(messages));
  g_object_unref(messages);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  webkit_web_view_load_html(bare.view, kPage, "about:blank");
  gtk_widget_show_all(window);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, &bare);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
