/*
 * Checks that generate_context builds the application context from fixed build settings. It covers
 * the product identity and version, the main window's label, page, size and flags, and the first
 * icon. It also covers the updater block taken from the build_info constants and the size of the
 * resolved permission table.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include "build_info.h"

namespace nimbrel {
namespace {

TEST(AppContext, CarriesTheIdentityWindowUpdaterAndPermissions) {
  auto context = generate_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->product_name, "Nimbrel");
  EXPECT_EQ(context->version.text(), "1.5.0");
  EXPECT_EQ(context->package.version, context->version);
  EXPECT_EQ(context->package.package_name, "nimbrel");
  EXPECT_EQ(context->identifier, "com.quessel.nimbrel");

  const auto& w = context->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Nimbrel");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 620);
  EXPECT_EQ(w.height, 640);
  EXPECT_TRUE(w.visible && w.focused && w.resizable && w.decorations);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_EQ(context->icons.front(), "icons/32x32.png");

  ASSERT_TRUE(context->updater.is_object());
  // The updater value is an object with a single "updater" key, whose inner object holds exactly
  // two members: the endpoint list and the public key.
  ASSERT_EQ(context->updater.size(), 1u);
  const auto& updater = context->updater.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({build::kUpdateEndpoint}));
  EXPECT_EQ(updater.at("pubkey"), build::kUpdatePubkey);

  // This is the same total that the permissions tests split facility by facility.
  EXPECT_EQ(context->permissions.operation_count(), 113u);
}

}  // namespace
}  // namespace nimbrel
