// The window host on a real X display, an Xvfb of the test's own: every
// application window (the first, later ones, workspace windows) is an app
// window that carries the application's class and its page's title, and
// shows its page from its top row, with no tab strip or address bar above it;
// the browser's keys for windows of its own open none, nor does a right click
// or a key open the browser's page menu or its inspector. The browser runs as a
// user would run it: as an ordinary user, sandboxed.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "chromium_host/chromium_host.h"
#include "chromium_pages.h"
#include "context/context_thread.h"
#include "desktop/desktop_entry.h"
#include "devtools/chromium.h"
#include "runtime/main_thread.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "text/shell_quote.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXwininfo = "/usr/bin/xwininfo";
constexpr const char* kXprop = "/usr/bin/xprop";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kRunuser = "/usr/sbin/runuser";
constexpr int kScreenWidth = 2400;
constexpr int kScreenHeight = 1600;

// What the display shows, read from the XWD file Xvfb keeps of its screen.
class ScreenImage {
 public:
  static std::optional<ScreenImage> read(const fs::path& file) {
    ScreenImage image;
    try {
      image.bytes_ = test::read_file(file);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // The header: big-endian 32-bit fields.
    auto field = [&](std::size_t index) -> std::uint32_t {
      const auto* at = reinterpret_cast<const unsigned char*>(image.bytes_.data()) + index * 4;
      return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
    };
    if (image.bytes_.size() < 100) return std::nullopt;
    image.width_ = static_cast<int>(field(4));
    image.height_ = static_cast<int>(field(5));
    image.lsb_first_ = field(7) == 0;
    image.bytes_per_line_ = field(12);
    image.masks_ = {field(14), field(15), field(16)};
    image.pixels_at_ = std::size_t{field(0)} + std::size_t{field(19)} * 12;
    if (field(11) != 32 ||
        image.pixels_at_ + std::size_t{image.bytes_per_line_} * image.height_ > image.bytes_.size()) {
      return std::nullopt;
    }
    return image;
  }

  // The colour at a point as 0xRRGGBB.
  std::uint32_t rgb(int x, int y) const {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes_.data()) + pixels_at_ +
                     std::size_t{bytes_per_line_} * y + std::size_t{4} * x;
    const std::uint32_t pixel = lsb_first_ ? (at[0] | (at[1] << 8) | (at[2] << 16) | (std::uint32_t{at[3]} << 24))
                                           : ((std::uint32_t{at[0]} << 24) | (at[1] << 16) | (at[2] << 8) | at[3]);
    std::uint32_t out = 0;
    for (const std::uint32_t mask : masks_) out = (out << 8) | ((pixel & mask) >> __builtin_ctz(mask));
    return out;
  }

  // How many pixels of the row from x to x + width are not `colour`.
  int others_in_row(int x, int y, int width, std::uint32_t colour) const {
    int others = 0;
    for (int i = x; i < x + width; ++i) others += rgb(i, y) != colour;
    return others;
  }

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::string bytes_;
  int width_ = 0;
  int height_ = 0;
  bool lsb_first_ = true;
  std::uint32_t bytes_per_line_ = 0;
  std::array<std::uint32_t, 3> masks_{};
  std::size_t pixels_at_ = 0;
};

// Xvfb on a display number it picks itself among the free ones, its screen
// kept as a file in `dir`.
class VirtualDisplay {
 public:
  // Nothing, with `failure` set, when the server does not start.
  static std::unique_ptr<VirtualDisplay> start(const fs::path& dir, std::string& failure) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      failure = "pipe failed";
      return nullptr;
    }
    // Its messages go to a file, so that no pipe of ours can fill up.
    auto started = Process::spawn(
        {.program = "/bin/sh",
         .args = {"-c", "exec \"$0\" \"$@\" >" + text::shell_quote((dir / "xvfb.log").string()) + " 2>&1", kXvfb,
                  "-displayfd", "3", "-screen", "0", fmt::format("{}x{}x24", kScreenWidth, kScreenHeight), "-fbdir",
                  dir.string(), "-nolisten", "tcp", "-noreset"},
         .inherit_fds = {{fds[1], 3}}});
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      failure = "Xvfb: " + started.error().io.text;
      return nullptr;
    }
    auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*started), dir));
    const std::string number = test::read_first_line(fds[0], 30s);
    ::close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      failure = "Xvfb gave no display number";
      return nullptr;
    }
    display->name_ = ":" + number;
    return display;
  }
  // Asked to end first, the server removes its socket and lock file from
  // the system's temporary folder; killed, it would leave them.
  ~VirtualDisplay() {
    process_.kill_group(SIGTERM);
    if (!process_.wait_until(std::chrono::steady_clock::now() + 10s)) {
      process_.kill_group(SIGKILL);
      process_.wait();
    }
  }

  const std::string& name() const { return name_; }
  std::optional<ScreenImage> screen() const { return ScreenImage::read(dir_ / "Xvfb_screen0"); }

  // The standard output of an X client run on this display.
  std::string client_output(const char* program, std::vector<std::string> args) const {
    const auto done = run_and_capture(
        {.program = program, .args = std::move(args), .extra_env = {{"DISPLAY", name_}, {"LC_ALL", "C.UTF-8"}}}, 30s);
    return done ? done->stdout_bytes : std::string();
  }

 private:
  VirtualDisplay(Process process, fs::path dir) : process_(std::move(process)), dir_(std::move(dir)) {}
  Process process_;
  fs::path dir_;
  std::string name_;
};

// The quoted strings of an xprop line `NAME(TYPE) = "a", "b"`.
std::vector<std::string> quoted_strings(std::string_view line) {
  std::vector<std::string> out;
  const std::size_t equals = line.find(" = ");
  if (equals == std::string_view::npos) return out;
  std::optional<std::string> current;
  for (std::size_t i = equals + 3; i < line.size(); ++i) {
    const char c = line[i];
    if (!current) {
      if (c == '"') current.emplace();
    } else if (c == '\\' && i + 1 < line.size()) {
      current->push_back(line[++i]);
    } else if (c == '"') {
      out.push_back(std::move(*current));
      current.reset();
    } else {
      current->push_back(c);
    }
  }
  return out;
}

// A top-level window as the X server has it.
struct XWindow {
  std::string id;
  std::string title;
  std::vector<std::string> wm_class;
  std::string role;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<XWindow> top_level_windows(const VirtualDisplay& display) {
  std::vector<XWindow> windows;
  std::istringstream tree(display.client_output(kXwininfo, {"-root", "-children"}));
  bool children = false;
  for (std::string line; std::getline(tree, line);) {
    // The root's children come after the line that counts them.
    const std::size_t start = line.find("0x");
    if (!children || start == std::string::npos) {
      children = children || line.find("children") != std::string::npos;
      continue;
    }
    XWindow window;
    window.id = line.substr(start, line.find(' ', start) - start);
    const std::string info = display.client_output(kXwininfo, {"-id", window.id});
    auto number = [&](std::string_view label) {
      const std::size_t found = info.find(label);
      return found == std::string::npos ? -1 : std::atoi(info.c_str() + found + label.size());
    };
    window.x = number("Absolute upper-left X:");
    window.y = number("Absolute upper-left Y:");
    window.width = number("Width:");
    window.height = number("Height:");
    window.viewable = info.find("Map State: IsViewable") != std::string::npos;
    std::istringstream props(
        display.client_output(kXprop, {"-id", window.id, "_NET_WM_NAME", "WM_CLASS", "WM_WINDOW_ROLE"}));
    for (std::string prop; std::getline(props, prop);) {
      std::vector<std::string> values = quoted_strings(prop);
      if (values.empty()) continue;
      if (prop.starts_with("_NET_WM_NAME(")) window.title = values[0];
      if (prop.starts_with("WM_CLASS(")) window.wm_class = std::move(values);
      if (prop.starts_with("WM_WINDOW_ROLE(")) window.role = values[0];
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

// The class the desktop entry names for the application's windows.
std::string desktop_entry_window_class() {
  const std::string entry = desktop_entry_text("/usr/bin/quorvalent");
  constexpr std::string_view key = "\nStartupWMClass=";
  const std::size_t at = entry.find(key);
  if (at == std::string::npos) return {};
  return entry.substr(at + key.size(), entry.find('\n', at + key.size()) - at - key.size());
}

struct ShownWindow {
  WindowSpec spec;
  // Where the window is: put there by the test, or centred by the host.
  std::pair<int, int> place;
};

// Side by side: the browser draws nothing for a window hidden behind another.
std::vector<ShownWindow> shown_windows() {
  WindowSpec main = test::window_spec("main", "Quorvalent", 900, 360);
  main.center = false;
  WindowSpec editor = test::window_spec("editor", "Editor — Quorvalent", 640, 360);
  editor.center = false;
  // As the workspace windows are made: centred, with a least size.
  WindowSpec workspace = test::window_spec("workspace-1", "proj — Quorvalent", 1280, 800);
  workspace.min_width = 760;
  workspace.min_height = 640;
  return {{main, {20, 20}}, {editor, {1000, 20}}, {workspace, {(kScreenWidth - 1280) / 2, (kScreenHeight - 800) / 2}}};
}

class WindowsOnADisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = missing_tool();
    if (!problem_.empty()) return;
    missing_tool_ = false;
    dir_ = new test::TempDir();
    fs::create_directories(*dir_ / "screen");
    display_ = VirtualDisplay::start(*dir_ / "screen", problem_).release();
    if (!display_) return;
    const std::optional<std::string> program = browser_program();
    if (!program) return;
    host_ = new ChromiumHost(context::build_startup_context(), {.profile_dir = *dir_ / "user" / "profile",
                                                                .cache_dir = *dir_ / "cache",
                                                                .headless = false,
                                                                .as_root = false,
                                                                .program = *program,
                                                                .page_hook_script = std::nullopt});
    loop_ = new std::thread([] { main_thread().run(); });
    try {
      host_->start();
    } catch (const std::exception& failure) {
      problem_ = failure.what();
      return;
    }
    for (const ShownWindow& window : shown_windows()) {
      if (const auto failure = host_->create_window(window.spec)) {
        problem_ = *failure;
        return;
      }
      if (!test::wait_for_app_page(*host_, window.spec.label)) {
        problem_ = "no page in " + window.spec.label;
        return;
      }
      if (!window.spec.center) host_->set_window_position(window.spec.label, window.place.first, window.place.second);
    }
  }

  static void TearDownTestSuite() {
    if (host_) host_->shutdown();
    if (loop_) {
      main_thread().quit();
      loop_->join();
    }
    delete loop_;
    delete host_;
    delete display_;
    delete dir_;
    loop_ = nullptr;
    host_ = nullptr;
    display_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (missing_tool_) {
      if (test::running_in_ci()) FAIL() << problem_ << " (scripts/install-deps --tests installs it)";
      GTEST_SKIP() << problem_;
    }
    ASSERT_EQ(problem_, "");
  }

  static std::string missing_tool() {
    if (!devtools::find_chromium()) return "chromium is not installed";
    for (const char* tool : {kXvfb, kXwininfo, kXprop, kXdotool}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    if (::geteuid() == 0 && ::access(kRunuser, X_OK) != 0) return "runuser is not installed";
    return {};
  }

  // The browser as a user runs it, on this display only: a script that
  // starts it with a clean environment, as the unprivileged user when this
  // process is root (the sandbox does not start as root, and without it the
  // browser shows a warning above every page).
  static std::optional<std::string> browser_program() {
    const fs::path home = *dir_ / "user";
    // The folders the application makes for its browser are its user's: as
    // root it makes them for the user it runs the browser as.
    const fs::path profile = home / "profile";
    const fs::path tmp = home / "tmp";
    fs::create_directories(profile);
    fs::create_directories(tmp);
    std::string prefix;
    if (::geteuid() == 0) {
      const auto user = test::unprivileged_user();
      if (!user) {
        problem_ = std::string("no user ") + test::kUnprivilegedUser;
        return std::nullopt;
      }
      ::chmod(dir_->path().c_str(), 0711);
      for (const fs::path& folder : {home, profile, tmp}) {
        if (::chown(folder.c_str(), user->first, user->second) != 0) {
          problem_ = "chown failed";
          return std::nullopt;
        }
      }
      prefix = fmt::format("{} -u {} -- ", kRunuser, test::kUnprivilegedUser);
    }
    const fs::path script = *dir_ / "browser";
    test::write_file(
        script,
        fmt::format("#!/bin/sh\nexec {}/usr/bin/env -i HOME={} TMPDIR={} DISPLAY={} PATH=/usr/bin:/bin {} \"$@\"\n",
                    prefix, text::shell_quote(home.string()), text::shell_quote(tmp.string()), display_->name(),
                    text::shell_quote(*devtools::find_chromium())));
    ::chmod(script.c_str(), 0755);
    return script.string();
  }

  // The top-level window showing the window's title, once the X server has
  // it where the browser says it is and where it belongs; its DevTools
  // bounds beside it.
  static std::optional<XWindow> shown_window(const ShownWindow& shown, Json& bounds) {
    const std::string& label = shown.spec.label;
    const std::string& title = shown.spec.title;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<XWindow> found;
    while (std::chrono::steady_clock::now() < deadline) {
      found.reset();
      const auto session = host_->window_session(label);
      if (!session) return std::nullopt;
      const auto window = host_->devtools().try_call("Browser.getWindowForTarget", Json::object(), *session);
      if (!window) return std::nullopt;
      bounds = window.result->value("bounds", Json::object());
      for (XWindow& candidate : top_level_windows(*display_)) {
        if (candidate.viewable && candidate.title == title) found = std::move(candidate);
      }
      if (found && found->x == bounds.value("left", -1) && found->y == bounds.value("top", -1) &&
          found->width == bounds.value("width", -1) && found->height == bounds.value("height", -1) &&
          std::pair(found->x, found->y) == shown.place) {
        return found;
      }
      std::this_thread::sleep_for(100ms);
    }
    return found;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline VirtualDisplay* display_ = nullptr;
  static inline ChromiumHost* host_ = nullptr;
  static inline std::thread* loop_ = nullptr;
  static inline std::string problem_;
  static inline bool missing_tool_ = true;
};

TEST_F(WindowsOnADisplay, EveryWindowIsAnAppWindowWithTheApplicationsClassAndItsPagesTitle) {
  const std::string desktop_class = desktop_entry_window_class();
  EXPECT_EQ(desktop_class, kWindowClass);
  for (const ShownWindow& shown : shown_windows()) {
    const WindowSpec& spec = shown.spec;
    SCOPED_TRACE(spec.label);
    Json bounds;
    const auto window = shown_window(shown, bounds);
    ASSERT_TRUE(window) << "no window titled " << spec.title;
    // The X server's window is the one the browser reports, where it was put.
    EXPECT_EQ(window->x, bounds["left"]);
    EXPECT_EQ(window->y, bounds["top"]);
    EXPECT_EQ(window->width, spec.width);
    EXPECT_EQ(window->height, spec.height);
    EXPECT_EQ(std::pair(window->x, window->y), shown.place);
    EXPECT_EQ(bounds["windowState"], "normal");
    // The desktop finds the application by the class (the second part of
    // WM_CLASS); the first is the instance, named after the application's
    // host.
    ASSERT_EQ(window->wm_class.size(), 2u);
    EXPECT_EQ(window->wm_class[0], "quorvalent.localhost");
    EXPECT_EQ(window->wm_class[1], desktop_class);
    // A tabbed browser window has the role "browser".
    EXPECT_NE(window->role, "browser");
    // The page takes the whole window, as an app.
    EXPECT_EQ(test::page_value(*host_, spec.label, "matchMedia('(display-mode: standalone)').matches"), true);
    EXPECT_EQ(test::page_value(*host_, spec.label, "[innerWidth, innerHeight]"),
              Json::array({spec.width, spec.height}));
  }
  // Nothing else of the browser is on the screen.
  int shown = 0;
  for (const XWindow& window : top_level_windows(*display_)) {
    if (window.viewable && window.width > 1 && window.height > 1) ++shown;
  }
  EXPECT_EQ(shown, static_cast<int>(shown_windows().size()));
}

TEST_F(WindowsOnADisplay, TopRowsOfEveryWindowShowItsPage) {
  // A bar across the top of the page, in a colour nothing of the browser has
  // (the page's scroll bar, where it has one, put away).
  constexpr std::uint32_t kMark = 0xff00ff;
  constexpr int kMarkRows = 24;
  const std::string paint = fmt::format(
      "(() => {{ const mark = document.createElement('div'); mark.id = 'qv-top-mark';"
      " mark.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:{}px;background:#ff00ff;"
      "z-index:2147483647'; document.documentElement.style.overflow = 'hidden';"
      " document.documentElement.appendChild(mark);"
      " return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))); }})()",
      kMarkRows);
  for (const ShownWindow& shown : shown_windows()) {
    const WindowSpec& spec = shown.spec;
    SCOPED_TRACE(spec.label);
    Json bounds;
    const auto window = shown_window(shown, bounds);
    ASSERT_TRUE(window) << "no window titled " << spec.title;
    ASSERT_EQ(test::page_value(*host_, spec.label, paint), true);
    // The first rows of the window are the page's first rows: the bar is
    // there, and the row below it is the page again.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<ScreenImage> screen;
    auto marked = [&] {
      if (screen->width() < window->x + window->width || screen->height() < window->y + window->height) return false;
      for (int row = 0; row < kMarkRows; ++row) {
        if (screen->others_in_row(window->x, window->y + row, window->width, kMark) != 0) return false;
      }
      return true;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      screen = display_->screen();
      if (screen && marked()) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(screen) << "no screen image";
    ASSERT_GE(screen->width(), window->x + window->width);
    ASSERT_GE(screen->height(), window->y + window->height);
    for (int row : {0, 1, kMarkRows / 2, kMarkRows - 1}) {
      EXPECT_EQ(screen->others_in_row(window->x, window->y + row, window->width, kMark), 0) << "row " << row;
    }
    EXPECT_EQ(screen->others_in_row(window->x, window->y + kMarkRows, window->width, kMark), window->width);
    test::page_value(
        *host_, spec.label,
        "document.getElementById('qv-top-mark').remove(), document.documentElement.style.overflow = '', true");
  }
}

TEST_F(WindowsOnADisplay, KeysForTheBrowsersOwnWindowsOpenNone) {
  Json bounds;
  const auto main = shown_window(shown_windows().front(), bounds);
  ASSERT_TRUE(main);
  // In an app window the page hears every key before the browser does.
  ASSERT_EQ(test::page_value(*host_, "main",
                             "window.__keysSeen = [], addEventListener('keydown', (e) => __keysSeen.push("
                             "(e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key)), true"),
            true);
  // A new window, an incognito window, the page for clearing the browser's
  // data; each pressed in the application's window, which has the focus.
  const auto last_key = [] { return test::page_value(*host_, "main", "__keysSeen[__keysSeen.length - 1]"); };
  for (const std::string key : {"ctrl+n", "ctrl+shift+n", "ctrl+shift+Delete"}) {
    display_->client_output(kXdotool, {"windowfocus", "--sync", main->id, "key", key});
    const Json heard = key == "ctrl+shift+n" ? "ctrl+shift+N" : key;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (last_key() != heard && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(last_key(), heard) << "the key did not reach the window";
  }
  // Such a window shows within a moment of its key; none comes, or stays.
  std::this_thread::sleep_for(5s);
  std::set<std::string> titles;
  for (const ShownWindow& shown : shown_windows()) titles.insert(shown.spec.title);
  for (const XWindow& window : top_level_windows(*display_)) {
    if (window.viewable && window.width > 1 && window.height > 1) {
      EXPECT_TRUE(titles.contains(window.title)) << window.title;
    }
  }
  // Held here: a loop over a member of the answer itself would read it after
  // the answer is gone.
  const Json targets = host_->devtools().call("Target.getTargets");
  for (const Json& target : targets["targetInfos"]) {
    if (target.value("type", "") == "page") {
      EXPECT_EQ(target.value("url", ""), "http://quorvalent.localhost/index.html") << target.dump();
    }
  }
}

TEST_F(WindowsOnADisplay, ListenersOfTheEventGroupHearTheirWindowsEventsUntilUnlistened) {
  // Two callbacks kept as the event group names them, one listener each; an
  // event sent to every window reaches both, and after one is unlistened
  // only the other. The bridge's own listener fences each round: the host
  // delivers the events in order.
  const Json heard = test::page_value(*host_, "main", R"((async () => {
    const bridge = window.__QUORVALENT__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const seen = { first: [], second: [] };
    window._9101 = (event) => seen.first.push(event);
    window._9102 = (event) => seen.second.push(event);
    let fenced = 0;
    bridge.listen("test://fence", () => { fenced += 1; });
    const round = async (n) => {
      await bridge.invoke("plugin:event|emit", { event: "test://direct", payload: { n } });
      await bridge.invoke("plugin:event|emit", { event: "test://fence", payload: null });
      const until = Date.now() + 20000;
      while (fenced < n && Date.now() < until) await new Promise((done) => setTimeout(done, 10));
    };
    const first = await settle(bridge.invoke("plugin:event|listen",
      { event: "test://direct", target: { kind: "Any" }, handler: 9101 }));
    const second = await settle(bridge.invoke("plugin:event|listen",
      { event: "test://direct", target: { kind: "Any" }, handler: 9102 }));
    await round(1);
    const unlisten = await settle(bridge.invoke("plugin:event|unlisten",
      { event: "test://direct", eventId: first.ok }));
    await round(2);
    const refused = await settle(bridge.invoke("plugin:event|listen", { event: "test://direct" }));
    return { first, second, unlisten, seen, refused };
  })())");
  ASSERT_TRUE(heard.is_object()) << heard.dump();
  ASSERT_TRUE(heard["first"].contains("ok")) << heard.dump();
  ASSERT_TRUE(heard["second"].contains("ok")) << heard.dump();
  const Json first = heard["first"]["ok"];
  const Json second = heard["second"]["ok"];
  ASSERT_TRUE(first.is_number_unsigned()) << heard.dump();
  ASSERT_TRUE(second.is_number_unsigned()) << heard.dump();
  EXPECT_NE(first, second);
  EXPECT_EQ(heard["unlisten"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(heard["seen"]["first"],
            Json::array({{{"event", "test://direct"}, {"id", first}, {"payload", {{"n", 1}}}}}));
  EXPECT_EQ(heard["seen"]["second"],
            Json::array({{{"event", "test://direct"}, {"id", second}, {"payload", {{"n", 1}}}},
                         {{"event", "test://direct"}, {"id", second}, {"payload", {{"n", 2}}}}}));
  EXPECT_EQ(heard["refused"], (Json{{"error", "invalid args `handler`: expected a callback id"}}));
}

TEST_F(WindowsOnADisplay, NeitherTheBrowsersMenuNorItsInspectorOpensOnAnAppWindow) {
  Json bounds;
  const auto main = shown_window(shown_windows().front(), bounds);
  ASSERT_TRUE(main);
  // A text field on the page, and the page's own handling of the menu event.
  ASSERT_EQ(test::page_value(*host_, "main",
                             "(() => { const field = document.createElement('input'); field.id = 'qv-field';"
                             " field.style.cssText = 'position:fixed;left:40px;top:200px;width:200px;height:30px;"
                             "z-index:2147483647'; document.documentElement.appendChild(field);"
                             " window.__menuEvents = 0; addEventListener('contextmenu', () => { __menuEvents += 1; });"
                             " return true; })()"),
            true);
  const auto shown_count = [&] {
    std::size_t shown = 0;
    for (const XWindow& window : top_level_windows(*display_)) shown += window.viewable && window.width > 1 && window.height > 1;
    return shown;
  };
  const std::size_t windows = shown_count();
  // Whether a window more than the application's shows within the limit.
  const auto another_window = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (shown_count() > windows) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  const auto menu_events = [&](int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (test::page_value(*host_, "main", "__menuEvents") != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return test::page_value(*host_, "main", "__menuEvents");
  };
  const auto right_click = [&](int x, int y) {
    display_->client_output(kXdotool, {"mousemove", std::to_string(main->x + x), std::to_string(main->y + y), "click", "3"});
  };

  // Closes a menu that shows.
  const auto dismiss = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown_count() > windows && std::chrono::steady_clock::now() < deadline) {
      display_->client_output(kXdotool, {"key", "Escape"});
      std::this_thread::sleep_for(200ms);
    }
  };

  // On the page: the page hears it, and the browser shows no menu.
  right_click(600, 250);
  EXPECT_EQ(menu_events(1), 1);
  EXPECT_FALSE(another_window(3s)) << "a menu opened over the page";
  dismiss();

  // On the text field: its menu of editing commands. Chosen from the
  // keyboard, its last entry is the inspector where the browser offers one.
  right_click(120, 215);
  EXPECT_EQ(menu_events(2), 2);
  EXPECT_TRUE(another_window(10s)) << "no menu over the text field";
  display_->client_output(kXdotool, {"key", "Up", "Return"});
  std::this_thread::sleep_for(1s);
  dismiss();

  // The inspector's keys, in the application's window.
  for (const char* key : {"F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+shift+c"}) {
    display_->client_output(kXdotool, {"windowfocus", "--sync", main->id, "key", key});
  }
  EXPECT_FALSE(another_window(3s)) << "a window opened from the field's menu or the inspector's keys";
  for (const XWindow& window : top_level_windows(*display_)) {
    EXPECT_FALSE(window.title.starts_with("DevTools")) << window.title;
  }
  const Json targets = host_->devtools().call("Target.getTargets");
  for (const Json& target : targets["targetInfos"]) {
    EXPECT_FALSE(target.value("url", "").starts_with("devtools://")) << target.dump();
  }
  test::page_value(*host_, "main", "document.getElementById('qv-field').remove(), true");
}

}  // namespace
}  // namespace qv
