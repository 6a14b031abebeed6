#include "browser/sessions.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"

namespace qv::browser {
namespace {

struct RecordingWebview : Webview {
  std::vector<std::string> calls;
  void navigate(const std::string& url) override { calls.push_back("navigate " + url); }
  void set_bounds(double w, double h) override {
    calls.push_back("bounds " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void destroy() override { calls.push_back("destroy"); }
  void go_back() override {}
  void go_forward() override {}
  void reload() override {}
  void open_devtools() override {}
};

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error.message;
  }
  return "no error";
}

constexpr const char* kNotFound = "\"sessão do navegador\" não foi encontrado.";

class SessionTable : public ::testing::Test {
 protected:
  BrowserSession open(const std::string& owner = "main", const std::string& url = "https://example.com/p?token=t&q=x") {
    BrowserSession record = table_.register_session(owner, url, {});
    return record;
  }
  std::shared_ptr<RecordingWebview> attach(const BrowserSession& record) {
    auto webview = std::make_shared<RecordingWebview>();
    table_.attach_webview(record.id, webview, "cdp-" + record.id, "target-" + record.id);
    return webview;
  }
  BrowserSessionTable table_;
};

TEST_F(SessionTable, RegistrationRecordsARedactedAddressAndTheHostAsTitle) {
  const BrowserSession record = open();
  EXPECT_EQ(record.window_id, "browser-" + record.id);
  EXPECT_EQ(record.webview_label, "browser-webview-" + record.id);
  EXPECT_EQ(record.url, "https://example.com/p?token=%5BREDACTED%5D&q=x");
  EXPECT_EQ(record.title, "example.com");
  EXPECT_TRUE(record.loading);
  EXPECT_NE(record.current_navigation_id, record.id);
  EXPECT_EQ(table_.find(record.id)->window_title,
            "Carregando... example.com — https://example.com/p?token=%5BREDACTED%5D&q=x - Navegador Quorvalent");
}

TEST_F(SessionTable, AnotherWindowsSessionIsReportedExactlyLikeAnUnknownOne) {
  const BrowserSession record = open("main");
  for (const std::string& id : {record.id, std::string("unknown")}) {
    EXPECT_EQ(message_of([&] { table_.clear_browser_diagnostics(id, "other"); }), kNotFound);
    EXPECT_EQ(message_of([&] { table_.build_browser_diagnostics(id, "other"); }), kNotFound);
    EXPECT_EQ(message_of([&] { table_.set_browser_preserve_log(id, "other", true); }), kNotFound);
    EXPECT_EQ(message_of([&] { table_.session_webview(id, "other"); }), kNotFound);
  }
  EXPECT_TRUE(table_.list_browser_sessions("other").empty());
  EXPECT_EQ(table_.list_browser_sessions("main").size(), 1u);
  EXPECT_FALSE(table_.find(record.id)->capture.preserve_log);
}

TEST_F(SessionTable, NavigationChecksTheAddressBeforeTheSession) {
  const BrowserSession record = open();
  EXPECT_EQ(message_of([&] { table_.session_webview(record.id, "main"); }), "Ocorreu um erro inesperado.");
  const auto webview = attach(record);
  for (const char* refused : {"about:blank", "ftp://h/", "not a url"}) {
    EXPECT_EQ(message_of([&] { table_.navigate_browser_session("unknown", "main", refused); }), kOnlyWebAddresses);
  }
  table_.navigate_browser_session(record.id, "main", "HTTP://Example.com/x");
  EXPECT_EQ(webview->calls, std::vector<std::string>{"navigate HTTP://Example.com/x"});
}

TEST_F(SessionTable, PageLoadsRenewTheNavigationAndClearUnlessPreserved) {
  const BrowserSession record = open();
  BrowserSessionEntry& entry = *table_.find(record.id);
  entry.capture.console.push_back(BrowserConsoleEntry{.text = "old"});
  entry.capture.truncated = true;
  entry.capture.selected_node = 3;

  const auto started = table_.apply_page_load(record.id, "https://example.com/next?password=p", false);
  const std::string first_navigation = entry.record.current_navigation_id;
  EXPECT_NE(first_navigation, record.current_navigation_id);
  EXPECT_TRUE(entry.capture.console.empty());
  EXPECT_TRUE(entry.capture.truncated);
  EXPECT_EQ(entry.capture.selected_node, std::nullopt);
  EXPECT_EQ(entry.record.url, "https://example.com/next?password=%5BREDACTED%5D");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->starts_with("Carregando... "));

  table_.apply_page_load(record.id, "https://example.com/next", true);
  EXPECT_EQ(entry.record.current_navigation_id, first_navigation);
  EXPECT_EQ(entry.capture.page.ready_state, "complete");
  EXPECT_FALSE(entry.record.loading);

  table_.set_browser_preserve_log(record.id, "main", true);
  entry.capture.console.push_back(BrowserConsoleEntry{.text = "kept"});
  table_.apply_page_load(record.id, "https://example.com/third", false);
  EXPECT_EQ(entry.capture.console.size(), 1u);
  table_.clear_browser_diagnostics(record.id, "main");
  EXPECT_TRUE(entry.capture.console.empty());
  EXPECT_FALSE(entry.capture.truncated);
  EXPECT_TRUE(entry.capture.preserve_log);

  EXPECT_EQ(table_.apply_page_load("gone", "https://x/", false), std::nullopt);
  EXPECT_EQ(table_.apply_page_title("gone", "t"), std::nullopt);
}

TEST_F(SessionTable, WindowTitles) {
  EXPECT_EQ(compose_browser_window_title("", "", false), "Navegador seguro - Quorvalent");
  EXPECT_EQ(compose_browser_window_title("", "", true), "Carregando... Navegador seguro - Quorvalent");
  EXPECT_EQ(compose_browser_window_title("  ", "https://h/", false), "https://h/ - Navegador Quorvalent");
  EXPECT_EQ(compose_browser_window_title("T", "", false), "T - Navegador Quorvalent");
  const BrowserSession record = open();
  EXPECT_EQ(table_.apply_page_title(record.id, std::string(150, 'x')),
            "Carregando... " + std::string(100, 'x') +
                " — https://example.com/p?token=%5BREDACTED%5D&q=x - Navegador Quorvalent");
  EXPECT_EQ(table_.find(record.id)->record.title, std::string(100, 'x'));
}

TEST_F(SessionTable, ResizeBoundsTheViewportAndSizesAnAttachedPage) {
  const BrowserSession record = open();
  table_.resize_browser_webview(record.window_id, 0, 0);
  EXPECT_EQ(table_.find(record.id)->capture.page.viewport_width, 1u);
  EXPECT_EQ(table_.find(record.id)->capture.page.viewport_height, 1u);
  const auto webview = attach(record);
  table_.resize_browser_webview(record.window_id, 1280.4, 799.6);
  EXPECT_EQ(table_.find(record.id)->capture.page.viewport_width, 1280u);
  EXPECT_EQ(table_.find(record.id)->capture.page.viewport_height, 800u);
  EXPECT_EQ(webview->calls, std::vector<std::string>{"bounds 1280x799"});
}

TEST_F(SessionTable, ClosingRemovesTheEntryThenDestroysThePage) {
  const BrowserSession first = open("main");
  const BrowserSession second = open("main");
  const BrowserSession other = open("other");
  const auto first_view = attach(first);
  const auto other_view = attach(other);
  table_.close_browser_sessions("browser-nothing");
  EXPECT_EQ(table_.size(), 3u);
  table_.close_browser_sessions(first.window_id);
  EXPECT_EQ(first_view->calls, std::vector<std::string>{"destroy"});
  EXPECT_EQ(table_.find(first.id), nullptr);
  table_.close_owned_sessions("main");
  EXPECT_EQ(table_.find(second.id), nullptr);
  EXPECT_NE(table_.find(other.id), nullptr);
  EXPECT_TRUE(other_view->calls.empty());
}

}  // namespace
}  // namespace qv::browser
