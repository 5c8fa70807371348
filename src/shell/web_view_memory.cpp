#include "shell/web_view_memory.h"

namespace nimbrel {

void tune_web_context(WebKitWebContext* context) {
  // The smallest memory and disk caches WebKit has: every resource of the
  // page comes from the program itself, so there is nothing to keep.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

GObjectPtr<WebKitSettings> make_web_settings() {
  auto settings = adopt(webkit_settings_new());
  WebKitSettings* s = settings.get();
  // Drawn by the CPU into shared memory: the page is text and a few boxes,
  // and accelerated compositing alone about doubles the web process.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(s, FALSE);
  // The page never navigates away, so a back-forward cache holds nothing.
  webkit_settings_set_enable_page_cache(s, FALSE);
  // Nothing the page uses: no sound, video, camera, WebGL or web storage.
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_media_capabilities(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_html5_database(s, FALSE);
  webkit_settings_set_enable_html5_local_storage(s, FALSE);
  return settings;
}

}  // namespace nimbrel
