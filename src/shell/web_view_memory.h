#pragma once

#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"

namespace nimbrel {

// The window's page is a list of a few hundred rows and a settings form,
// served from our own scheme. It needs no GPU compositing, no back-forward
// page cache, no large memory caches and none of a browser's media, WebGL or
// storage features; left at WebKit's defaults, those cost the web process
// about as much memory as everything else together. bench/memory measures
// what each of these buys.

// Before the first view of `context` exists.
void tune_web_context(WebKitWebContext* context);

// Settings for the window's view, given to it when it is created so that its
// web process starts without compositing.
GObjectPtr<WebKitSettings> make_web_settings();

}  // namespace nimbrel
