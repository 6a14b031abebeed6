// File dialogs: the page's options as the portal receives them, the portal's
// answers as the page receives them, on a private session bus against a
// portal stand-in and against the desktop's own portal started by the bus,
// through the portal client and through the real host.
#include "chromium_host/file_dialogs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host_fixture.h"
#include "json/parse.h"
#include "portal/file_chooser.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "support/private_bus.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portal::FileChooserRequest;

constexpr const char* kRealPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.quorvalent_test";

// The file chooser portal on a private session bus, this process's session
// bus while it lives: the stand-in, which owns the portal's name from the
// start; nothing, with nothing the bus could start; or the desktop's own
// xdg-desktop-portal, which the bus starts on the first request and which
// starts the scripted chooser backend in turn (or finds no chooser at all).
class PortalBus {
 public:
  enum class Portal { fake, absent, real, real_without_chooser };

  explicit PortalBus(const fs::path& dir, Portal portal = Portal::fake)
      : control_(dir / "portal-control.json"), record_(dir / "portal-record.jsonl") {
    answer(Json{{"answer", "cancel"}});
    std::vector<test::PrivateBus::Service> services;
    std::map<std::string, std::string> env;
    if (portal == Portal::real || portal == Portal::real_without_chooser) {
      services = {{"org.freedesktop.portal.Desktop", {kRealPortal}},
                  {"org.freedesktop.impl.portal.PermissionStore", {kPermissionStore}},
                  {kBackendName, {"/usr/bin/python3", QV_FAKE_PORTAL, "--backend", kBackendName}}};
      const fs::path portals = dir / "portals";
      fs::create_directories(portals);
      if (portal == Portal::real) {
        test::write_file(portals / "quorvalent-test.portal",
                         std::string("[portal]\nDBusName=") + kBackendName +
                             "\nInterfaces=org.freedesktop.impl.portal.FileChooser;\nUseIn=quorvalent-test\n");
      }
      env = {{"XDG_DESKTOP_PORTAL_DIR", portals.string()},
             {"XDG_CURRENT_DESKTOP", "quorvalent-test"},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"QV_CHOOSER_CONTROL", control_.string()},
             {"QV_CHOOSER_RECORD", record_.string()}};
    }
    bus_ = std::make_unique<test::PrivateBus>(dir, services, env);
    if (portal == Portal::fake) {
      auto started = Process::spawn(ProcessSpec{.program = "/usr/bin/python3",
                                                .args = {QV_FAKE_PORTAL, control_.string(), record_.string()},
                                                .extra_env = bus_->client_env()});
      if (!started.ok()) throw std::runtime_error("the portal stand-in: " + started.error().io.text);
      fake_ = std::make_unique<Process>(std::move(*started));
      // It prints the bus address once it owns the portal's name.
      if (test::read_first_line(fake_->stdout_fd()) != bus_->address()) {
        throw std::runtime_error("the portal stand-in did not start");
      }
    }
  }

  // How the portal answers the next requests.
  void answer(const Json& control) { test::write_file(control_, json::write_compact(control)); }

  // Every request the portal (or the real portal's backend) received, oldest
  // first.
  std::vector<Json> requests() const {
    std::vector<Json> all;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
  }

 private:
  fs::path control_;
  fs::path record_;
  std::unique_ptr<test::PrivateBus> bus_;
  // Goes before the bus it is on.
  std::unique_ptr<Process> fake_;
};

#define QV_REQUIRE_REAL_PORTAL()                                                                       \
  do {                                                                                                 \
    QV_REQUIRE_PRIVATE_BUS();                                                                          \
    if (::access(kRealPortal, X_OK) != 0 || ::access(kPermissionStore, X_OK) != 0) {                   \
      if (test::running_in_ci()) FAIL() << "xdg-desktop-portal is not installed";                      \
      GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/install-deps installs it)";        \
    }                                                                                                  \
  } while (0)

TEST(DialogOptions, PageOptionsBecomePortalRequests) {
  test::TempDir dir;
  fs::create_directories(dir / "docs");
  const std::string docs = (dir / "docs").string();
  const struct {
    const char* name;
    bool save;
    Json args;
    std::string title;
    bool multiple;
    bool directory;
    std::vector<portal::FileFilter> filters;
    std::optional<std::string> folder;
    std::optional<std::string> file_name;
  } cases[] = {
      {"no options", false, Json::object(), "Abrir arquivo", false, false, {}, std::nullopt, std::nullopt},
      {"open with filters and a folder",
       false,
       {{"options",
         {{"title", "Importar perfis"},
          {"filters", {{{"name", "JSON"}, {"extensions", {"json", ".JSON"}}}, {{"name", "Tudo"}, {"extensions", {"*"}}}}},
          {"defaultPath", docs}}}},
       "Importar perfis",
       false,
       false,
       {{"JSON", {"*.json", "*.JSON"}}, {"Tudo", {"*"}}},
       docs,
       std::nullopt},
      {"open several files, a file as default path gives its folder",
       false,
       {{"options", {{"multiple", true}, {"defaultPath", docs + "/a.txt"}}}},
       "Abrir arquivo",
       true,
       false,
       {},
       docs,
       std::nullopt},
      {"choose a folder", false, {{"options", {{"directory", true}}}}, "Escolher pasta", false, true, {}, std::nullopt,
       std::nullopt},
      {"save into a folder with a name",
       true,
       {{"options", {{"defaultPath", docs + "/perfis.json"}, {"multiple", true}}}},
       "Salvar arquivo",
       false,
       false,
       {},
       docs,
       "perfis.json"},
      {"save with a bare name", true, {{"options", {{"defaultPath", "chaves.json"}}}}, "Salvar arquivo", false, false, {},
       std::nullopt, "chaves.json"},
      {"save where the folder is missing", true, {{"options", {{"defaultPath", docs + "/nada/x.json"}}}},
       "Salvar arquivo", false, false, {}, std::nullopt, "x.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DialogCall call = read_dialog_options(c.args, c.save);
    const FileChooserRequest& r = call.request;
    EXPECT_EQ(r.kind, c.save ? FileChooserRequest::Kind::Save : FileChooserRequest::Kind::Open);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.multiple, c.multiple);
    EXPECT_EQ(r.directory, c.directory);
    ASSERT_EQ(r.filters.size(), c.filters.size());
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(r.filters[i].name, c.filters[i].name);
      EXPECT_EQ(r.filters[i].patterns, c.filters[i].patterns);
    }
    EXPECT_EQ(r.current_folder, c.folder);
    EXPECT_EQ(r.current_name, c.file_name);
  }

  for (const Json& bad : {Json{{"options", "x"}}, Json{{"options", {{"multiple", "yes"}}}},
                          Json{{"options", {{"filters", {{{"name", "x"}}}}}}},
                          Json{{"options", {{"filters", {{{"name", "x"}, {"extensions", {1}}}}}}}},
                          Json{{"options", {{"title", 3}}}}}) {
    EXPECT_THROW(read_dialog_options(bad, false), std::invalid_argument) << bad.dump();
  }
}

TEST(DialogOptions, AnswersTakeTheShapeTheCallerAsked) {
  const DialogCall single = read_dialog_options(Json::object(), false);
  const DialogCall several = read_dialog_options({{"options", {{"multiple", true}}}}, false);
  const std::vector<std::string> two = {"/a", "/b c"};
  EXPECT_EQ(dialog_answer(single, std::nullopt), Json(nullptr));
  EXPECT_EQ(dialog_answer(several, std::nullopt), Json(nullptr));
  EXPECT_EQ(dialog_answer(single, std::vector<std::string>{}), Json(nullptr));
  EXPECT_EQ(dialog_answer(single, two), Json("/a"));
  EXPECT_EQ(dialog_answer(several, two), Json(two));
}

TEST(PortalAddresses, OnlyLocalFileAddressesBecomePaths) {
  const struct {
    std::string_view uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a.json", "/home/u/a.json"},
      {"file:///home/u/meu%20projeto/%C3%A9.txt", "/home/u/meu projeto/é.txt"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/a%23b", "/tmp/a#b"},
      {"file:///tmp/a%00b", std::nullopt},
      {"file://other-host/tmp/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal::local_path_of_uri(c.uri), c.path) << c.uri;
}

class PortalClient : public ::testing::Test {
 protected:
  void TearDown() override { clear_wait_overrides(); }
  test::TempDir dir_;
};

// What the portal answers, and what the caller gets.
struct ChooserCase {
  const char* name;
  Json control;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> error;
};

void expect_answers(PortalBus& bus, const std::vector<ChooserCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.answer(c.control);
    FileChooserRequest request;
    request.title = "Abrir";
    try {
      const auto paths = portal::choose_files(request, CancellationToken());
      EXPECT_FALSE(c.error) << "no error";
      EXPECT_EQ(paths, c.paths);
    } catch (const portal::PortalError& failure) {
      EXPECT_EQ(std::optional<std::string>(failure.what()), c.error);
    }
  }
}

TEST_F(PortalClient, AnswersOfThePortal) {
  QV_REQUIRE_PRIVATE_BUS();
  PortalBus bus(dir_.path());
  expect_answers(
      bus,
      {
          {"one file", {{"answer", "paths"}, {"uris", {"file:///tmp/meu%20arquivo.json"}}},
           std::vector<std::string>{"/tmp/meu arquivo.json"}, std::nullopt},
          {"several files", {{"answer", "paths"}, {"uris", {"file:///a", "file:///b"}}},
           std::vector<std::string>{"/a", "/b"}, std::nullopt},
          {"cancelled", {{"answer", "cancel"}}, std::nullopt, std::nullopt},
          {"dismissed (Esc, the window's close button)", {{"answer", "code"}, {"code", 2}}, std::nullopt,
           std::nullopt},
          {"an answer that is neither a choice nor a dismissal", {{"answer", "code"}, {"code", 7}}, std::nullopt,
           "O seletor de arquivos do desktop foi encerrado sem uma escolha."},
          {"an address that is not a local file", {{"answer", "paths"}, {"uris", {"https://example.com/a"}}},
           std::nullopt,
           "O seletor de arquivos devolveu um endereço que não é um arquivo local: https://example.com/a"},
      });
}

// Standard error of this process, gathered in a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// An answer from the portal that does not have the Response's shape is a
// failure of the chooser, found before anything of it is read (reading it as
// the shape it lacks is what GLib warns about on standard error).
TEST_F(PortalClient, AnswerOfAnotherShapeIsAnError) {
  QV_REQUIRE_PRIVATE_BUS();
  PortalBus bus(dir_.path());
  StderrCapture captured(dir_ / "stderr.txt");
  expect_answers(bus, {
                          {"a lone text", {{"answer", "shape"}, {"signature", "(s)"}, {"value", {"x"}}}, std::nullopt,
                           "O seletor de arquivos do desktop respondeu em um formato inesperado: (s)"},
                          {"a code and a text", {{"answer", "shape"}, {"signature", "(us)"}, {"value", {0, "x"}}},
                           std::nullopt, "O seletor de arquivos do desktop respondeu em um formato inesperado: (us)"},
                      });
  const std::string text = captured.text();
  EXPECT_EQ(text.find("CRITICAL"), std::string::npos) << text;
}

TEST_F(PortalClient, RequestCarriesTheOptions) {
  QV_REQUIRE_PRIVATE_BUS();
  PortalBus bus(dir_.path());
  bus.answer({{"answer", "cancel"}});
  FileChooserRequest open;
  open.title = "Importar coleção";
  open.multiple = true;
  open.filters = {{"Coleções", {"*.json", "*.yaml"}}};
  open.current_folder = "/tmp/pasta com espaço";
  FileChooserRequest save;
  save.kind = FileChooserRequest::Kind::Save;
  save.title = "Exportar";
  save.current_folder = "/tmp";
  save.current_name = "atalhos.json";
  save.multiple = true;  // not a save option: never sent
  EXPECT_EQ(portal::choose_files(open, CancellationToken()), std::nullopt);
  EXPECT_EQ(portal::choose_files(save, CancellationToken()), std::nullopt);

  const auto requests = bus.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& o = requests[0];
  EXPECT_EQ(o["method"], "OpenFile");
  EXPECT_EQ(o["title"], "Importar coleção");
  EXPECT_EQ(o["options"]["multiple"], true);
  EXPECT_EQ(o["options"]["directory"], false);
  EXPECT_EQ(o["options"]["modal"], true);
  EXPECT_EQ(o["options"]["filters"], Json::parse(R"([["Coleções", [[0, "*.json"], [0, "*.yaml"]]]])"));
  EXPECT_EQ(o["options"]["current_folder"], "/tmp/pasta com espaço");
  EXPECT_FALSE(o["options"].contains("current_name"));
  const Json& s = requests[1];
  EXPECT_EQ(s["method"], "SaveFile");
  EXPECT_EQ(s["options"]["current_name"], "atalhos.json");
  EXPECT_EQ(s["options"]["current_folder"], "/tmp");
  EXPECT_FALSE(s["options"].contains("multiple"));
  EXPECT_NE(o["options"]["handle_token"], s["options"]["handle_token"]);
}

TEST_F(PortalClient, PortalThatIsMissingOrSilentIsAClearErrorNotAHang) {
  QV_REQUIRE_PRIVATE_BUS();
  override_wait(portal::kPortalAnswerWait.name, 300ms);
  FileChooserRequest request;
  {
    PortalBus silent(dir_.path());
    silent.answer({{"answer", "no-answer"}});
    try {
      portal::choose_files(request, CancellationToken());
      ADD_FAILURE() << "a silent portal gave an answer";
    } catch (const portal::PortalError& failure) {
      EXPECT_NE(std::string(failure.what()).find("sem resposta do portal a tempo"), std::string::npos) << failure.what();
    }
    EXPECT_EQ(silent.requests().size(), 1u);
  }
  PortalBus absent(dir_.path(), PortalBus::Portal::absent);
  try {
    portal::choose_files(request, CancellationToken());
    ADD_FAILURE() << "a bus without a portal gave an answer";
  } catch (const portal::PortalError& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("Nenhum seletor de arquivos do desktop respondeu")) << failure.what();
  }
}

TEST_F(PortalClient, CancellingClosesTheOpenDialog) {
  QV_REQUIRE_PRIVATE_BUS();
  PortalBus bus(dir_.path());
  bus.answer({{"answer", "hold"}});
  const CancellationToken cancel;
  std::optional<std::vector<std::string>> result = std::vector<std::string>{"unset"};
  std::thread chooser([&] { result = portal::choose_files(FileChooserRequest{}, cancel); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bus.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  cancel.cancel();
  chooser.join();
  EXPECT_EQ(result, std::nullopt);
  const auto requests = bus.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["method"], "Close");
  EXPECT_TRUE(requests[1]["path"].get<std::string>().ends_with("/" + requests[0]["options"]["handle_token"].get<std::string>()));
}

// The desktop's own portal, not yet running: the first request has the bus
// start it, and it starts the scripted chooser backend; every answer of the
// chooser reaches the caller as the user meant it.
TEST_F(PortalClient, RealPortalStartedByTheBusRelaysTheChooser) {
  QV_REQUIRE_REAL_PORTAL();
  PortalBus bus(dir_.path(), PortalBus::Portal::real);
  expect_answers(bus, {
                          {"chosen", {{"answer", "paths"}, {"uris", {"file:///tmp/meu%20arquivo.json"}}},
                           std::vector<std::string>{"/tmp/meu arquivo.json"}, std::nullopt},
                          {"the Cancel button", {{"answer", "cancel"}}, std::nullopt, std::nullopt},
                          {"dismissed (Esc, the window's close button)", {{"answer", "code"}, {"code", 2}},
                           std::nullopt, std::nullopt},
                      });

  // A save names its folder (a byte string ending in NUL, as the portal
  // takes folder names) and file through the portal to the chooser.
  bus.answer({{"answer", "cancel"}});
  FileChooserRequest save;
  save.kind = FileChooserRequest::Kind::Save;
  save.title = "Exportar";
  save.current_folder = "/tmp/pasta com espaço";
  save.current_name = "atalhos.json";
  EXPECT_EQ(portal::choose_files(save, CancellationToken()), std::nullopt);

  const auto requests = bus.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "OpenFile");
  EXPECT_EQ(requests[0]["title"], "Abrir");
  const Json& s = requests[3];
  EXPECT_EQ(s["method"], "SaveFile");
  EXPECT_EQ(s["options"]["current_folder"], "/tmp/pasta com espaço");
  EXPECT_EQ(s["options"]["current_folder<type>"], "ay");
  EXPECT_EQ(s["options"]["current_name"], "atalhos.json");
}

// An installed portal with no file chooser on this desktop is as clear an
// error as a bus with no portal, and names what to install.
TEST_F(PortalClient, RealPortalWithoutAChooserIsAClearError) {
  QV_REQUIRE_REAL_PORTAL();
  PortalBus bus(dir_.path(), PortalBus::Portal::real_without_chooser);
  try {
    portal::choose_files(FileChooserRequest{}, CancellationToken());
    ADD_FAILURE() << "a portal without a chooser gave an answer";
  } catch (const portal::PortalError& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("Nenhum seletor de arquivos do desktop respondeu")) << failure.what();
  }
}

TEST_F(PortalClient, CancellingClosesTheChooserOfTheRealPortal) {
  QV_REQUIRE_REAL_PORTAL();
  PortalBus bus(dir_.path(), PortalBus::Portal::real);
  bus.answer({{"answer", "hold"}});
  const CancellationToken cancel;
  std::optional<std::vector<std::string>> result = std::vector<std::string>{"unset"};
  std::optional<std::string> failure;
  std::thread chooser([&] {
    try {
      result = portal::choose_files(FileChooserRequest{}, cancel);
    } catch (const portal::PortalError& error) {
      failure = error.what();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bus.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  cancel.cancel();
  chooser.join();
  ASSERT_EQ(failure, std::nullopt);
  EXPECT_EQ(result, std::nullopt);
  // The close goes through the portal, which may pass it on to the chooser
  // after the call has returned: the wait for its answer is brief.
  const auto closed_by = std::chrono::steady_clock::now() + 10s;
  while (bus.requests().size() < 2 && std::chrono::steady_clock::now() < closed_by) std::this_thread::sleep_for(10ms);
  const auto requests = bus.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["method"], "Close");
  EXPECT_EQ(requests[1]["path"], requests[0]["path"]);
}

class DialogsInTheWindow : public test::HeadlessHost {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_BUS();
    bus_ = std::make_unique<PortalBus>(dir_.path());
    HeadlessHost::SetUp();
  }
  void TearDown() override {
    HeadlessHost::TearDown();
    bus_.reset();
  }
  std::unique_ptr<PortalBus> bus_;
};

TEST_F(DialogsInTheWindow, PageReceivesChosenPathsOrNull) {
  const struct {
    const char* name;
    const char* command;
    Json args;
    Json control;
    Json expected;
  } cases[] = {
      {"open one", "plugin:dialog|open", {{"options", {{"title", "Importar"}}}},
       {{"answer", "paths"}, {"uris", {"file:///tmp/perfis.json"}}}, {{"ok", "/tmp/perfis.json"}}},
      {"open several", "plugin:dialog|open", {{"options", {{"multiple", true}}}},
       {{"answer", "paths"}, {"uris", {"file:///a", "file:///b"}}}, {{"ok", {"/a", "/b"}}}},
      {"open cancelled", "plugin:dialog|open", Json::object(), {{"answer", "cancel"}}, {{"ok", nullptr}}},
      {"save", "plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/x.json"}}}},
       {{"answer", "paths"}, {"uris", {"file:///tmp/x.json"}}}, {{"ok", "/tmp/x.json"}}},
      {"save cancelled", "plugin:dialog|save", Json::object(), {{"answer", "cancel"}}, {{"ok", nullptr}}},
      {"save dismissed", "plugin:dialog|save", Json::object(), {{"answer", "code"}, {"code", 2}}, {{"ok", nullptr}}},
      {"bad options", "plugin:dialog|open", {{"options", {{"multiple", 1}}}}, {{"answer", "cancel"}},
       {{"error", "invalid args `options` for command `open`: invalid type for `multiple`: expected a boolean"}}},
      {"message boxes stay refused", "plugin:dialog|message", {{"message", "x"}}, {{"answer", "cancel"}},
       {{"error", "Command plugin:dialog|message not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->answer(c.control);
    EXPECT_EQ(invoke("main", c.command, c.args), c.expected);
  }
  const auto requests = bus_->requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["title"], "Importar");
  EXPECT_EQ(requests[3]["method"], "SaveFile");
  EXPECT_EQ(requests[3]["options"]["current_name"], "x.json");
}

TEST_F(DialogsInTheWindow, OneDialogAtATimeAndClosingTheWindowClosesIt) {
  bus_->answer({{"answer", "hold"}});
  open_window("workspace-1");
  // The workspace window opens its dialog first.
  evaluate("workspace-1", R"(window.__QUORVALENT__.invoke("plugin:dialog|open", {}).then(() => {}, () => {}), 1)");
  ASSERT_TRUE(pump_until([&] { return bus_->requests().size() == 1; }));

  // The first dialog stays open; the second call of the same window is
  // refused, another window may open its own.
  const Json second = evaluate("main", R"((async () => {
    const bridge = window.__QUORVALENT__;
    bridge.invoke("plugin:dialog|open", {}).then(() => {}, () => {});
    return await bridge.invoke("plugin:dialog|save", {}).then((ok) => ({ ok }), (error) => ({ error }));
  })())");
  EXPECT_EQ(second, (Json{{"error", "Já existe um diálogo aberto nesta janela."}}));
  ASSERT_TRUE(pump_until([&] { return bus_->requests().size() == 2; }));

  ASSERT_TRUE(host_->destroy_window("main"));
  ASSERT_TRUE(pump_until([&] { return bus_->requests().size() == 3; }));
  const auto requests = bus_->requests();
  EXPECT_EQ(requests[2]["method"], "Close");
  EXPECT_TRUE(requests[2]["path"].get<std::string>().ends_with("/" + requests[1]["options"]["handle_token"].get<std::string>()))
      << requests[2].dump();
  // The other window's dialog is still open: its second call is refused too.
  EXPECT_EQ(invoke("workspace-1", "plugin:dialog|open", Json::object()),
            (Json{{"error", "Já existe um diálogo aberto nesta janela."}}));
}

}  // namespace
}  // namespace qv
