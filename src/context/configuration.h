// The configuration the desktop shell is handed before the first window:
// identity, the main window, the security section, build and packaging
// settings and the plugin settings. Filled from constants of the program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "context/url.h"
#include "json/json.h"

namespace qv::context {

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window as the shell opens it; the defaults are the shell's own.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::optional<std::string> title;  // absent: the shell's default title
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<bool> devtools;

  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool incognito = false;
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
};

// Directive name -> its sources as one space-separated text. No fixed order.
using CspDirectives = std::unordered_map<std::string, std::string>;

enum class PagePattern { Brownfield };

struct AssetProtocolConfig {
  bool enabled = true;
  // Allowed path patterns; "$APPCACHE" names the application's cache folder.
  std::vector<std::string> scope;
};

struct SecurityConfig {
  std::optional<CspDirectives> csp;
  std::optional<CspDirectives> dev_csp;
  // Off: the shell completes every directive it handles.
  bool disable_csp_completion = false;
  AssetProtocolConfig asset_protocol;
  PagePattern pattern = PagePattern::Brownfield;
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct TrayIconConfig {
  std::string icon_path;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<TrayIconConfig> tray_icon;
  bool with_global_object = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct BundleSection {
  std::vector<std::string> icons;  // relative to the configuration folder
};

struct Configuration {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  // Plugin key -> its settings. No fixed order.
  std::unordered_map<std::string, Json> plugins;
};

inline constexpr std::string_view kProductName = "Quorvalent";
inline constexpr std::string_view kVersionText = "1.0.25";
inline constexpr std::string_view kIdentifier = "com.quorvalent.app";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kAttachmentScopePattern = "$APPCACHE/codex-attachments/**";

// The main window as the program configures it.
WindowConfig main_window_config();
// The security section: the ten directives and the asset-protocol scope.
SecurityConfig security_config();
// Fills the record in the documented order. Throws UrlError when the
// development URL does not parse.
Configuration make_configuration(std::string_view dev_url = kDevUrl);

}  // namespace qv::context
