// Requests for the application's own addresses are served here from the
// embedded table and the asset protocol's scope; document navigations are
// judged before they leave the page.
#include "chromium_host/chromium_host.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "url/url.h"

namespace qv {
namespace {

Json header_entries(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json entries = Json::array();
  for (const auto& [name, value] : headers) entries.push_back({{"name", name}, {"value", value}});
  return entries;
}

}  // namespace

void ChromiumHost::on_request_paused(const Json& params) {
  if (!browser_) return;
  devtools::Connection& cdp = browser_->connection();
  const std::string request_id = params.value("requestId", std::string());
  const Json request = params.value("request", Json::object());
  const std::string url = request.value("url", std::string());
  const std::string frame_id = params.value("frameId", std::string());
  const bool document = params.value("resourceType", std::string()) == "Document";
  // The browser reports its URLs already normalised. Only the default port
  // is the application's: the start-up window's address names another, which
  // the browser refuses.
  const url::UrlResult parsed = url::parse_url(url);
  const bool own_port = parsed && parsed->scheme() == "http" && !parsed->port();
  const bool app_page = own_port && parsed->hostname() == kAppHost;
  const bool asset = own_port && parsed->hostname() == kAssetHost;

  auto fulfill = [&](const context::HttpResponse& response) {
    cdp.send("Fetch.fulfillRequest", {{"requestId", request_id},
                                      {"responseCode", response.status},
                                      {"responseHeaders", header_entries(response.headers)},
                                      {"body", text::base64_encode(response.body)}});
  };

  std::string label;
  bool foreign = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = label_by_target_.find(frame_id); it != label_by_target_.end()) label = it->second;
    if (auto it = foreign_targets_.find(frame_id); it != foreign_targets_.end()) {
      foreign = true;
      label = it->second;
    }
  }

  bool allowed = true;
  if (document) {
    if (navigation_handler_) {
      // The guard never waits: it only starts the forwarder's thread.
      allowed = navigation_handler_(label, url);
    } else {
      allowed = app_page;
    }
  }
  if (!allowed) {
    // A navigation answered with "204 No Content" goes nowhere: the page
    // stays as it was, where a failed request would show an error page.
    cdp.send("Fetch.fulfillRequest", {{"requestId", request_id}, {"responseCode", 204}, {"body", ""}});
    if (foreign) cdp.send("Target.closeTarget", {{"targetId", frame_id}});
    return;
  }
  if (foreign) {
    cdp.send("Target.closeTarget", {{"targetId", frame_id}});
    cdp.send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
    return;
  }
  if (app_page) {
    fulfill(context::serve_app_asset(*context_->assets, context_->configuration.app.security, parsed->pathname()));
    return;
  }
  if (asset) {
    std::optional<std::string> range;
    // The headers must outlive the loop: iterating the items of a temporary
    // would read a value already destroyed.
    const Json headers = request.value("headers", Json::object());
    for (const auto& [name, value] : headers.items()) {
      if (text::equals_ignoring_ascii_case(name, "range") && value.is_string()) range = value.get<std::string>();
    }
    fulfill(context::serve_asset_protocol(asset_scope_, url, range));
    return;
  }
  cdp.send("Fetch.continueRequest", {{"requestId", request_id}});
}

}  // namespace qv
