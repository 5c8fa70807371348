#include "shell/app_context.h"

#include <gtest/gtest.h>

#include "build_info.h"

namespace nimbrel {
namespace {

TEST(SemanticVersion, ReadsValidVersions) {
  struct Case {
    const char* text;
    SemanticVersion want;
  };
  const Case cases[] = {
      {"1.5.0", {1, 5, 0, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemanticVersion, RefusesMalformedVersions) {
  for (const char* text : {"", "1", "1.5", "1.5.0.0", "01.5.0", "1.05.0", "1.5.x", "1.5.0-",
                           "1.5.0+", "1.5.0-01", "1.5.0-a..b", "1.5.0-a_b", "v1.5.0", " 1.5.0",
                           "1.5.-0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
  }
}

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
  ASSERT_EQ(context->updater.size(), 1u);
  const auto& updater = context->updater.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({build::kUpdateEndpoint}));
  EXPECT_EQ(updater.at("pubkey"), build::kUpdatePubkey);

  EXPECT_EQ(context->permissions.operation_count(), 113u);
}

}  // namespace
}  // namespace nimbrel
