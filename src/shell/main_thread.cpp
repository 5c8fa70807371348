/*
 * Boxes the function on the heap for the default main context; GLib runs it once, then the destroy
 * callback frees the box.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <utility>

namespace nimbrel {

void on_main_thread(std::move_only_function<void()> fn) {
  using Fn = std::move_only_function<void()>;
  auto* heap = new Fn(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace nimbrel
