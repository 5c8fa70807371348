#include "shell/run.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "core/app.h"
#include "core/log.h"
#include "core/log_setup.h"
#include "core/paths.h"
#include "shell/app_context.h"
#include "shell/embedded_page.h"
#include "shell/ipc_bridge.h"
#include "shell/page_policy.h"
#include "shell/page_seal.h"
#include "shell/linux/autostart.h"
#include "shell/linux/notifier.h"
#include "shell/linux/secret_store.h"
#include "shell/setup.h"
#include "shell/shell_window_ops.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace nimbrel {
namespace {

constexpr int kStartupFailed = 101;
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Ends the process without running destructors: work in flight (an upload,
// a hub request) is not waited for, and the workers stop with the process.
// Every record is already written (the log facility writes each line at
// once), so only the C streams need flushing.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fail_startup(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(kStartupFailed);
}

// Everything the running program holds. Created once and never destroyed:
// the process ends through end_process.
struct Shell {
  explicit Shell(AppContext ctx) : context(std::move(ctx)) {}

  RunOptions options;
  AppContext context;
  PageEventSink events;
  SecretServiceStore credentials;
  LibnotifyNotifier notifier;
  std::optional<XdgAutostart> autostart;
  std::unique_ptr<ShellWindowOps> window_ops;
  std::unique_ptr<App> app;
  Dispatcher dispatcher;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<IpcBridge> bridge;
  std::unique_ptr<Tray> tray;
  Workers workers;
  int exit_status = 0;
  bool ready_done = false;
};

// Asks the main loop to end; run() then ends the process with the status.
void request_exit(Shell& shell, int status) {
  shell.exit_status = status;
  if (gtk_main_level() > 0) {
    gtk_main_quit();
    return;
  }
  log::error(log::target::kLib, "failed to exit: the event loop has already ended");
  end_process(status);
}

// ---- The application context, built on a thread with an 8 MiB stack.

struct ContextJob {
  std::optional<std::expected<AppContext, std::string>> result;
  bool panicked = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "context-create");
  try {
    job->result = generate_context();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

AppContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fail_startup(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result || !*job.result) {
    fail_startup(fmt::format("the generated application context panicked during its creation{}",
                             job.result && !*job.result ? ": " + job.result->error() : ""));
  }
  return std::move(**job.result);
}

// ---- The page's files, from the table compiled into the program.

std::optional<PageFile> embedded_page_file(std::string_view path) {
  const EmbeddedFile* file = find_embedded(path);
  if (file == nullptr) return std::nullopt;
  auto bytes = decompress(*file);
  if (!bytes) {
    log::error(log::target::kLib, "cannot serve {}: {}", path, bytes.error());
    return std::nullopt;
  }
  return PageFile{std::string(file->content_type), std::move(*bytes)};
}

// ---- The main loop's first idle creates the window, then runs setup.

gboolean on_ready(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.ready_done) return G_SOURCE_REMOVE;
  shell.ready_done = true;

  WindowOptions window_options;
  window_options.automation = shell.options.automation;
  window_options.on_automation_close = [&shell] { request_exit(shell, 0); };
  shell.window = MainWindow::create(shell.context, &embedded_page_file,
                                    page_content_security_policy(embedded_script_hash()),
                                    std::move(window_options));
  if (!shell.window) fail_startup("failed to set up the application: cannot create window \"main\"");
  auto seal = PageSeal::generate();
  if (!seal) fail_startup(fmt::format("failed to set up the application: {}", seal.error()));
  shell.bridge = std::make_unique<IpcBridge>(*shell.app, shell.context, shell.dispatcher, *shell.window,
                                             std::move(*seal));
  shell.events.attach(shell.bridge.get());
  shell.window_ops->attach(shell.window.get());
  shell.window->open();

  auto built = setup(*shell.app, shell.workers, [&shell]() -> std::expected<void, std::string> {
    auto tray = Tray::build(TrayHandlers{
        .show = [&shell] { shell.window->show_and_focus(); },
        .quit = [&shell] { request_exit(shell, 0); },
    });
    if (!tray) return std::unexpected(tray.error());
    shell.tray = std::move(*tray);
    return {};
  });
  if (!built) fail_startup(fmt::format("failed to set up the application: {}", built.error()));
  return G_SOURCE_REMOVE;
}

}  // namespace

void run(RunOptions options) {
  // A peer that closes its end (the hub mid-upload, or the reader of
  // standard output) must end one write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Two malloc arenas instead of one per thread: the program's threads
  // (scanner, uploader, event stream, notifier, GLib's and WebKit's own)
  // allocate little each, and every arena keeps the pages it once had.
  mallopt(M_ARENA_MAX, 2);
  auto* shell = new Shell(build_context_on_thread());
  shell->options = options;

  // The shell and its facilities. Nothing of the command line is
  // read: the program takes no arguments.
  auto paths = resolve_app_paths();
  if (!paths) fail_startup(fmt::format("failed to build the application: {}", paths.error()));
  g_set_prgname("nimbrel");
  g_set_application_name(shell->context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    fail_startup("failed to build the application: cannot open the display");
  }
  if (auto logging = init_logging(paths->log_dir); !logging) {
    fail_startup(fmt::format("failed to build the application: {}", logging.error()));
  }

  if (auto autostart = XdgAutostart::for_this_program()) shell->autostart.emplace(std::move(*autostart));
  shell->window_ops = std::make_unique<ShellWindowOps>([shell](int status) { request_exit(*shell, status); });
  PlatformServices services;
  services.credentials = &shell->credentials;
  services.notifier = &shell->notifier;
  services.login_item = shell->autostart ? &*shell->autostart : nullptr;
  services.window = shell->window_ops.get();
  shell->app = std::make_unique<App>(std::move(*paths), shell->events, services);
  register_commands(shell->dispatcher);
  if (shell->options.prepare) shell->options.prepare(*shell->app, shell->dispatcher);

  g_idle_add(&on_ready, shell);
  gtk_main();
  end_process(shell->exit_status);
}

}  // namespace nimbrel
