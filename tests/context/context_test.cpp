#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>

#include "context/application_context.h"
#include "context/context_thread.h"
#include "context/updater.h"
#include "support/temp_dir.h"
#include "test_tables.h"

namespace qv::context {
namespace {

// The 16 x 16 image of an icon file, read independently of the build's
// generator: the directory entry, then a bottom-up 32-bit BGRA bitmap.
std::string icon_rgba(const std::string& ico, int size) {
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (unsigned i = 0; i < u16(4); ++i) {
    const std::size_t entry = 6 + 16 * i;
    if (static_cast<unsigned char>(ico[entry]) != size) continue;
    const std::size_t image = u32(entry + 12);
    const std::size_t pixels = image + u32(image);
    EXPECT_EQ(u16(image + 14), 32u);
    std::string rgba;
    for (int row = size - 1; row >= 0; --row) {
      for (int x = 0; x < size; ++x) {
        const char* p = ico.data() + pixels + (row * size + x) * 4;
        rgba += {p[2], p[1], p[0], p[3]};
      }
    }
    return rgba;
  }
  return {};
}

std::vector<std::string> keys_of_object(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new ApplicationContext(build_application_context(fixture_asset_table())); }
  static void TearDownTestSuite() { delete context_; }
  static ApplicationContext* context_;
};
ApplicationContext* ContextTest::context_ = nullptr;

TEST_F(ContextTest, PackageInformationRepeatsTheProductIdentity) {
  const PackageInfo& info = context_->package_info;
  EXPECT_EQ(info.name, "Quorvalent");
  EXPECT_EQ(info.version, (SemVer{1, 0, 25, {}, {}}));
  EXPECT_EQ(info.authors.size(), 15u);
  EXPECT_EQ(info.description, "Quorvalent — administrador de conexões SSH, SFTP e banco de dados");
  EXPECT_EQ(info.description.size(), 68u);
  EXPECT_EQ(info.crate_name, "tervanel-osmeki");
  EXPECT_EQ(context_->configuration.product_name, info.name);
  EXPECT_EQ(context_->configuration.version, "1.0.25");
  EXPECT_EQ(context_->configuration.identifier, "com.quorvalent.app");
}

TEST_F(ContextTest, IconsAndScriptsPresentOrAbsent) {
  ASSERT_TRUE(context_->default_window_icon);
  const Image& icon = *context_->default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(icon.rgba, icon_rgba(test::read_file(QV_CONTEXT_ICON_FILE), 16));
  EXPECT_FALSE(context_->app_icon);
  EXPECT_FALSE(context_->tray_icon);
  EXPECT_FALSE(context_->global_api_scripts);
  EXPECT_EQ(context_->pattern, ContextPattern::Brownfield);
}

TEST_F(ContextTest, TheMainWindowIsTheOnlyConfiguredWindow) {
  const auto& windows = context_->configuration.app.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& main = windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quorvalent");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1280.0, 800.0));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(std::optional(760.0), std::optional(640.0)));
  EXPECT_FALSE(main.max_width || main.max_height);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(main.devtools, false);
  // Everything else is the shell's default: an ordinary decorated window.
  EXPECT_TRUE(main.create && main.visible && main.decorations && main.resizable && main.closable);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top || main.skip_taskbar);
  EXPECT_FALSE(main.x || main.y || main.parent || main.user_agent);

  const AppSection& app = context_->configuration.app;
  EXPECT_FALSE(app.tray_icon);
  EXPECT_FALSE(app.with_global_object);
  EXPECT_FALSE(app.macos_private_api || app.enable_gtk_app_id);
}

TEST_F(ContextTest, BuildPackagingAndPluginSections) {
  const Configuration& config = context_->configuration;
  ASSERT_TRUE(config.build.dev_url);
  EXPECT_EQ(config.build.dev_url->host, "localhost");
  EXPECT_EQ(config.build.dev_url->port, 1420);
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_FALSE(config.build.before_build_command || config.build.runner || config.build.features);
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.ico"}));
  ASSERT_EQ(config.plugins.size(), 1u);
  const Json& updater = config.plugins.at("updater");
  EXPECT_EQ(keys_of_object(updater), (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_TRUE(updater["endpoints"].is_array());
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
  // The feed and key are settings of the release build, empty otherwise.
  if (updater_endpoint().empty()) {
    EXPECT_EQ(updater["endpoints"], Json::array());
    EXPECT_EQ(updater["pubkey"], updater_public_key());
    return;
  }
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  const UpdaterSettings settings = parse_updater_settings(updater);
  EXPECT_EQ(settings.endpoints.front().scheme, "https");
  EXPECT_EQ(settings.install_mode, InstallMode::Passive);
}

TEST_F(ContextTest, SecuritySection) {
  const SecurityConfig& security = context_->configuration.app.security;
  ASSERT_TRUE(security.csp);
  EXPECT_EQ(security.csp->size(), 10u);
  EXPECT_FALSE(security.csp->contains("script-src"));
  EXPECT_EQ(security.csp->at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_FALSE(security.dev_csp);
  EXPECT_FALSE(security.disable_csp_completion);
  EXPECT_EQ(security.asset_protocol.scope, std::vector<std::string>{"$APPCACHE/codex-attachments/**"});
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.headers);
}

TEST_F(ContextTest, TheAuthorityAndTheAssetsComeFromTheBuild) {
  EXPECT_EQ(context_->runtime_authority->manifests().size(), 16u);
  EXPECT_EQ(context_->runtime_authority->access().allowed_commands.size(), 107u);
  EXPECT_TRUE(context_->assets->get("/index.html"));
  const ApplicationContext empty = build_application_context(EmbeddedAssetTable{});
  EXPECT_FALSE(empty.assets->get("/index.html"));
  EXPECT_TRUE(empty.assets->iterate().empty());
  EXPECT_TRUE(empty.assets->policy_hashes("/index.html").empty());
  // Without manifests and grant every built-in command is refused, while the
  // program's own commands from its pages still pass.
  const RuntimeAuthority bare({}, {});
  EXPECT_EQ(gate_call(bare, "plugin:window|start_dragging", "main", "main", {}).refusal,
            "Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(gate_call(bare, "window_bootstrap", "main", "main", {}).route, GateDecision::Route::Application);
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[32] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const auto context = build_context_on_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    return build_application_context(fixture_asset_table());
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "create-context");
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(context->package_info.name, "Quorvalent");
}

TEST(ContextThread, AConstantThatDoesNotParseFailsTheBuild) {
  const struct {
    std::string_view name;
    ContextConstants constants;
  } cases[] = {
      {"development URL", {.dev_url = "http//localhost:1420/"}},
      {"version", {.version = "1.0"}},
      {"window-label pattern", {.window_patterns = {"main", "workspace-***"}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(build_context_on_thread([&] { return build_application_context(fixture_asset_table(), c.constants); }),
                 ContextBuildError)
        << c.name;
  }
}

TEST(ContextThreadDeathTest, AFailedBuildEndsStartUpWithStatus101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_startup_context([] { return build_application_context(fixture_asset_table(), {.dev_url = "::"}); }),
      ::testing::ExitedWithCode(101), "^o contexto gerado falhou durante a criação: invalid URL: ::\n$");
}

}  // namespace
}  // namespace qv::context
