#include "context/configuration.h"

#include "context/updater.h"

namespace qv::context {

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1280;
  window.height = 800;
  window.min_width = 760;
  window.min_height = 640;
  window.center = true;
  window.devtools = false;
  return window;
}

SecurityConfig security_config() {
  SecurityConfig security;
  CspDirectives csp;
  csp.emplace("base-uri", "'none'");
  csp.emplace("connect-src", "ipc: http://ipc.localhost");
  csp.emplace("default-src", "'self' customprotocol: asset:");
  csp.emplace("font-src", "'self' data:");
  csp.emplace("form-action", "'none'");
  csp.emplace("frame-src", "blob:");
  csp.emplace("img-src", "'self' asset: http://asset.localhost blob: data:");
  csp.emplace("object-src", "'none'");
  csp.emplace("style-src", "'self' 'unsafe-inline'");
  csp.emplace("worker-src", "'self' blob:");
  security.csp = std::move(csp);
  security.asset_protocol.enabled = true;
  security.asset_protocol.scope = {std::string(kAttachmentScopePattern)};
  return security;
}

Configuration make_configuration(std::string_view dev_url) {
  Configuration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kIdentifier);

  config.app.windows = {main_window_config()};
  config.app.security = security_config();

  config.build.dev_url = parse_url(dev_url);
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  config.plugins.emplace("updater", updater_plugin_settings());
  return config;
}

}  // namespace qv::context
