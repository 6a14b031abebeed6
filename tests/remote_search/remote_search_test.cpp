// The remote find-in-files command against the real sshd of
// scripts/test-services. Each engine is chosen by what the server offers
// (ports whose view hides rg, or whose PATH lacks find and grep), never by
// faking the shell.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "../terminals/app_fixture.h"
#include "../terminals/sshd_session.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_exec.h"
#include "runtime/process.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "text/uuid.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEvent = "workspace-search://event";

std::uint16_t port_of(const char* name) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::uint16_t>(std::stoi(value)) : 0;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every process whose command line or working folder mentions `needle` (a
// remote search command runs in its folder, whose name holds a unique id).
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (std::stoi(name) == ::getpid()) continue;
    const std::string cmdline = test::read_proc_file(entry.path() / "cmdline");
    std::error_code ignored;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", ignored).string();
    if (cmdline.find(needle) != std::string::npos || cwd.find(needle) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Stops a process until the end of the scope.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  int pid_;
};

struct Hit {
  std::string relative;
  std::uint32_t line;
  std::uint32_t column;
  std::string preview;
  auto operator<=>(const Hit&) const = default;
};

class RemoteSearch : public test::AppFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_NO_RG");
    AppFixture::SetUp();
    login_ = test::sshd_login();
    const passwd* user = ::getpwnam(login_.user.c_str());
    ASSERT_NE(user, nullptr);
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    id_ = text::new_uuid_v4();
    base_ = fs::path(login_.home) / ("qv-rsearch-" + id_);
  }

  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>()) {
      task_pool().wait_idle();
      for (const auto& [session, window] : sessions_) {
        app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) { return entries.erase(session); });
      }
      task_pool().wait_idle();
    }
    std::error_code ignored;
    for (const fs::path& marker : markers_) fs::remove(marker, ignored);
    fs::remove_all(base_, ignored);
    if (app_) AppFixture::TearDown();
  }

  // The tree every engine is compared on: a git work tree owned by the test
  // user, with a space in one folder name and a line holding the query twice.
  fs::path common_tree(const std::string& name = "tree") {
    const fs::path root = base_ / name;
    write_bytes(root / "src/a.txt", "alpha foo\nbeta\nfoo and foo again\n");
    write_bytes(root / "src/b.md", "nothing here\n");
    write_bytes(root / "dir with space/c.txt", "x FOO y\n");
    write_bytes(root / "deep/er/d.txt", "no\nno\nthe end foo\n");
    git_init(root);
    return root;
  }

  // Hard links to one file of long matching lines: gigabytes of engine
  // output, which no run reads to its end within a test's time; a command
  // that is gone soon after its search ended was stopped.
  fs::path endless_tree() {
    const fs::path root = base_ / "endless";
    std::string lines;
    const std::string line = "foo " + std::string(200000, 'x') + "\n";
    for (int i = 0; i < 200; ++i) lines += line;
    write_bytes(root / "f0.txt", lines);
    for (int i = 1; i < 1000; ++i) fs::create_hard_link(root / "f0.txt", root / ("f" + std::to_string(i) + ".txt"));
    own(root);
    return root;
  }

  void git_init(const fs::path& root) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"init", "-q"}, {"add", "-A"}, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"}}) {
      ProcessSpec spec;
      spec.program = "git";
      spec.args = {"-C", root.string()};
      spec.args.insert(spec.args.end(), args.begin(), args.end());
      const auto result = run_and_capture(spec, 30s);
      ASSERT_TRUE(result.ok());
      ASSERT_EQ(result.value().exit_code, 0) << result.value().stderr_bytes;
    }
  }

  // Hands the tree to the test user (git refuses repositories of others).
  void own(const fs::path& root) {
    ::chown(base_.c_str(), uid_, gid_);
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid_, gid_);
    ::chown(root.c_str(), uid_, gid_);
  }

  // A connected session of a fresh profile, so no engine choice carries over.
  std::string connect(std::uint16_t port, const std::string& window = "main") { return connect(port, window, login_); }
  std::string connect(std::uint16_t port, const std::string& window, test::SshdLogin login) {
    login.port = port;
    const std::string session = "s-" + text::new_uuid_v4();
    const std::string profile = "p-" + text::new_uuid_v4();
    auto client = test::sshd_connection(login);
    SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + 10s);
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = window;
      entry.profile_id = profile;
      entry.client = client;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign(session, std::move(entry));
      return 0;
    });
    sessions_.emplace_back(session, window);
    profiles_[session] = profile;
    return session;
  }

  // The workspace id of the trusted folder.
  std::string trust(const std::string& session, const fs::path& root) {
    return ok("workspace_trust_grant",
              Json{{"descriptor", Json{{"kind", "ssh"}, {"sessionId", session}, {"path", root.string()}}}})
        .value("workspaceId", "");
  }

  Json args(const std::string& request, const std::string& session, const fs::path& root, const std::string& query,
            Json options = Json::object(), Json buffers = Json::array()) {
    return Json{{"requestId", request}, {"generation", 3},        {"contextId", "ctx"},
                {"queryId", "q"},       {"sessionId", session},  {"root", root.string()},
                {"query", query},       {"options", options},    {"buffers", buffers}};
  }

  // The events of one request once its final event is out.
  std::vector<Json> search(const Json& arguments, std::chrono::milliseconds limit = 60s) {
    const std::string request = arguments["requestId"];
    EXPECT_TRUE(ok("workspace_search_remote_start", arguments).is_null());
    std::vector<Json> mine;
    const bool ended = eventually(
        [&] {
          mine = of_request(request);
          return !mine.empty() && is_final(mine.back());
        },
        limit);
    EXPECT_TRUE(ended) << "no final event for " << request;
    EXPECT_TRUE(eventually([&] { return !app_->state->get<WorkspaceSearchRegistry>()->contains(request); }));
    return mine;
  }

  std::vector<Json> of_request(const std::string& request) const {
    std::vector<Json> mine;
    for (const auto& event : events(kEvent)) {
      EXPECT_EQ(event.window, "main");
      if (event.payload["requestId"] == request) mine.push_back(event.payload);
    }
    return mine;
  }

  static bool is_final(const Json& event) {
    const std::string kind = event["kind"];
    return kind != "started" && kind != "batch" && kind != "progress";
  }

  // One hit per file line with its first column: the grep engines report a
  // line once, the SFTP matcher every occurrence in it.
  static std::set<Hit> hits(const std::vector<Json>& events) {
    std::map<std::pair<std::string, std::uint32_t>, Hit> first;
    for (const Json& event : events) {
      if (event["kind"] != "batch") continue;
      for (const Json& match : event["matches"]) {
        Hit hit{match["relativePath"], match["line"], match["column"], match["preview"]};
        auto [it, inserted] = first.try_emplace({hit.relative, hit.line}, hit);
        if (!inserted && hit.column < it->second.column) it->second = hit;
      }
    }
    std::set<Hit> found;
    for (auto& [key, hit] : first) found.insert(hit);
    return found;
  }

  WindowProfileKey scope_key(const std::string& session) const { return WindowProfileKey{"main", profiles_.at(session)}; }

  // The server process that serves the session's connection, its SFTP
  // channel included (the test server runs internal-sftp).
  int connection_process(const std::string& session) {
    const SshExecOutput output = run_remote_search_command(
        *app_->state->get<SshSessionRegistry>(), RemoteExecRequest{scope_key(session), "echo $PPID", 30s, {}, {}});
    return std::stoi(output.stdout_text);
  }

  // A file name that would run `touch` on a marker if a shell ever saw it.
  std::string marker(const std::string& tag) {
    // No "-" in the name, so that a query such as "-e" matches only its own line.
    std::string compact = id_;
    std::erase(compact, '-');
    const fs::path path = fs::temp_directory_path() / ("qvrsearchmarker" + tag + compact);
    markers_.push_back(path);
    return path.string();
  }

  test::SshdLogin login_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string id_;
  fs::path base_;
  std::vector<std::pair<std::string, std::string>> sessions_;
  std::map<std::string, std::string> profiles_;
  std::vector<fs::path> markers_;
};

struct EngineCase {
  const char* port_variable;
  bool trusted;
  const char* engine;
};

TEST_F(RemoteSearch, EveryEngineFindsTheSameMatches) {
  // Trust belongs to the folder, not the session: the untrusted search gets
  // a copy of its own.
  const fs::path trusted_root = common_tree();
  const fs::path untrusted_root = common_tree("untrusted");
  own(trusted_root);
  own(untrusted_root);
  const std::vector<EngineCase> cases = {
      {"QV_TEST_SSH_PORT", true, "ripgrep remoto"},
      {"QV_TEST_SSH_PORT_RG_OFF_PATH", true, "ripgrep remoto"},
      {"QV_TEST_SSH_PORT_NO_RG", true, "find/grep remoto"},
      {"QV_TEST_SSH_PORT_GIT_ONLY", true, "git grep (somente arquivos rastreados)"},
      {"QV_TEST_SSH_PORT", false, "SFTP progressivo"},
  };
  std::optional<std::set<Hit>> reference;
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(std::string(c.port_variable) + " " + c.engine);
    const fs::path& root = c.trusted ? trusted_root : untrusted_root;
    const std::string session = connect(port_of(c.port_variable));
    if (c.trusted) trust(session, root);
    const std::string request = "r-" + text::new_uuid_v4();
    const auto events = search(args(request, session, root, "foo"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["kind"], "started");
    EXPECT_EQ(events.front()["engine"], c.engine);
    EXPECT_EQ(events.front()["generation"], 3);
    EXPECT_EQ(events.front()["workspaceRoot"], root.string());
    if (std::string(c.engine).starts_with("git")) {
      EXPECT_EQ(events.front()["message"], "rg indisponivel; resultados limitados ao indice Git.");
    } else {
      EXPECT_FALSE(events.front().contains("message"));
    }
    const Json& final = events.back();
    EXPECT_EQ(final["kind"], "completed") << final.dump();
    const bool sftp = std::string(c.engine) == "SFTP progressivo";
    EXPECT_EQ(final["stats"]["matches"], sftp ? 5 : 4) << "SFTP counts both hits of one line";
    EXPECT_EQ(final["stats"]["filesScanned"], c.trusted ? 3 : 4) << "SFTP counts every file it read";
    EXPECT_EQ(final["exitCode"], 0);
    const std::set<Hit> found = hits(events);
    EXPECT_EQ(found.size(), 4u);
    if (!reference) reference = found;
    EXPECT_EQ(found, *reference);
    for (const Json& event : events) {
      for (const Json& match : event.value("matches", Json::array())) {
        EXPECT_EQ(match["path"], root.string() + "/" + match["relativePath"].get<std::string>());
        EXPECT_EQ(match["source"], "remote");
      }
    }
    // The engine found by the probe is remembered, except without trust.
    const auto cached =
        cached_remote_engine(*app_->state->get<RemoteEngineCache>(), scope_key(session), session, root.string());
    EXPECT_EQ(cached.has_value(), c.trusted);
  }
}

// On an account whose login shell is fish, which reads none of the POSIX
// lines that ask for the engine and run it, a search finds what it finds on
// the bash account, with the same engine.
TEST_F(RemoteSearch, AFishLoginShellSearchesAsTheBashOneDoes) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_FISH_USER");
  const test::SshdLogin fish = test::sshd_fish_login();
  const fs::path bash_root = common_tree();
  own(bash_root);
  struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } fish_folder{fs::path(fish.home) / ("qv-rsearch-" + id_)};
  const fs::path fish_root = fish_folder.path / "tree";
  fs::create_directories(fish_root);
  fs::copy(bash_root, fish_root, fs::copy_options::recursive);
  const passwd* account = ::getpwnam(fish.user.c_str());
  ASSERT_NE(account, nullptr);
  ::chown(fish_folder.path.c_str(), account->pw_uid, account->pw_gid);
  for (const auto& entry : fs::recursive_directory_iterator(fish_folder.path)) {
    ::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
  }

  std::optional<std::set<Hit>> reference;
  for (const auto& [login, root] : {std::pair{login_, bash_root}, std::pair{fish, fish_root}}) {
    SCOPED_TRACE(login.user);
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"), "main", login);
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["engine"], "ripgrep remoto");
    EXPECT_EQ(events.back()["kind"], "completed") << events.back().dump();
    const std::set<Hit> found = hits(events);
    EXPECT_EQ(found.size(), 4u);
    if (!reference) reference = found;
    EXPECT_EQ(found, *reference);
  }
}

TEST_F(RemoteSearch, RipgrepAndSftpGiveTheSameRanges) {
  std::vector<Json> per_engine;
  for (const bool trusted : {true, false}) {
    const fs::path root = common_tree(trusted ? "trusted" : "untrusted");
    write_bytes(root / "u/é.txt", "héllo wörld foo\n");
    own(root);
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    if (trusted) trust(session, root);
    std::map<std::string, Json> ranges;
    for (const Json& event : search(args("r-" + text::new_uuid_v4(), session, root, "foo"))) {
      for (const Json& match : event.value("matches", Json::array())) {
        // The first range of each line (rg reports only that one).
        const std::string key = match["relativePath"].get<std::string>() + ":" + match["line"].dump();
        if (!ranges.contains(key) || match["column"] < ranges[key]["startColumn"]) ranges[key] = match["ranges"][0];
      }
    }
    per_engine.push_back(Json(ranges));
  }
  EXPECT_EQ(per_engine[0], per_engine[1]);
  EXPECT_EQ(per_engine[0]["u/é.txt:1"]["startColumn"], 13);
}

TEST_F(RemoteSearch, HostileQueriesAndFolderNamesNeverRunOrBecomeOptions) {
  const std::string m1 = marker("q1"), m2 = marker("q2"), m3 = marker("q3"), m4 = marker("d1"), m5 = marker("d2");
  const std::string folder = "it's $(touch " + m4 + ") `touch " + m5 + "` \"x\";\nnl";
  const std::vector<std::string> queries = {
      "$(touch " + m1 + ")",
      "`touch " + m2 + "`",
      "'; touch " + m3 + "; echo '",
      "--files",
      "-e",
  };
  const fs::path root = base_ / folder;
  std::string content;
  for (const std::string& query : queries) content += "< " + query + " >\n";
  write_bytes(root / "hostile.txt", content);
  git_init(root);
  own(root);
  for (const char* port : {"QV_TEST_SSH_PORT", "QV_TEST_SSH_PORT_NO_RG", "QV_TEST_SSH_PORT_GIT_ONLY"}) {
    const std::string session = connect(port_of(port));
    trust(session, root);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(std::string(port) + " query " + queries[i]);
      const auto events = search(args("r-" + text::new_uuid_v4(), session, root, queries[i]));
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["kind"], "completed") << events.back().dump();
      const std::set<Hit> found = hits(events);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found.begin()->line, i + 1) << "the query is searched literally";
    }
  }
  // A query with line breaks: rg refuses it as a fixed string, the other
  // servers search it over SFTP; nothing runs either way.
  const std::string m6 = marker("n1"), m7 = marker("n2");
  for (const char* port : {"QV_TEST_SSH_PORT", "QV_TEST_SSH_PORT_NO_RG"}) {
    const std::string session = connect(port_of(port));
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "a\n`touch " + m6 + "`\ntouch " + m7));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(hits(events).empty()) << port;
  }
  for (const fs::path& path : markers_) EXPECT_FALSE(fs::exists(path)) << "ran: " << path;
}

TEST_F(RemoteSearch, FallsBackOrFailsByEngine) {
  // Only a UTF-16 file (binary to grep -I) beside a folder the test user may
  // not list: grep exits 2 with nothing found, the SFTP walk then reads the
  // file.
  const fs::path root = base_ / "fallback";
  write_bytes(root / "u16.txt", std::string("\xFF\xFE" "f\0o\0o\0\n\0", 10));
  fs::create_directories(root / "locked");
  own(root);
  ::chown((root / "locked").c_str(), 0, 0);
  ::chmod((root / "locked").c_str(), 0700);
  {
    const std::string session = connect(port_of("QV_TEST_SSH_PORT_NO_RG"));
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo"));
    EXPECT_EQ(events.front()["engine"], "find/grep remoto");
    EXPECT_EQ(events.back()["kind"], "completed") << events.back().dump();
    EXPECT_EQ(events.back()["exitCode"], 0);
    EXPECT_EQ(events.back()["stats"]["filesSkipped"], 1);
    EXPECT_EQ(hits(events).size(), 1u);
  }
  {
    // rg was remembered for this place but is gone: no fall-back for rg.
    const std::string session = connect(port_of("QV_TEST_SSH_PORT_GIT_ONLY"));
    trust(session, root);
    remember_remote_engine(*app_->state->get<RemoteEngineCache>(), scope_key(session), session, root.string(),
                           RemoteSearchEngine::Ripgrep);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo"));
    EXPECT_EQ(events.front()["engine"], "ripgrep remoto");
    const Json& final = events.back();
    EXPECT_EQ(final["kind"], "error") << final.dump();
    EXPECT_EQ(final["errorCategory"], "RG_NOT_FOUND");
    EXPECT_EQ(final["message"], "ripgrep não está disponível neste servidor.");
    EXPECT_EQ(final["exitCode"], 127);
  }
  {
    // rg that finds something but is refused a folder: partial, with only the
    // fixed texts of the category.
    const fs::path denied = base_ / "denied";
    write_bytes(denied / "a.txt", "foo\n");
    fs::create_directories(denied / "locked");
    own(denied);
    ::chown((denied / "locked").c_str(), 0, 0);
    ::chmod((denied / "locked").c_str(), 0700);
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    trust(session, denied);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, denied, "foo"));
    const Json& final = events.back();
    EXPECT_EQ(final["kind"], "partial") << final.dump();
    EXPECT_EQ(final["errorCategory"], "PERMISSION_DENIED");
    EXPECT_EQ(final["message"], "Sem permissão para pesquisar em parte do workspace.");
    EXPECT_EQ(final["exitCode"], 2);
    EXPECT_EQ(final.dump().find("locked"), std::string::npos) << "the engine's own text must not reach the UI";
  }
  {
    // A probe that cannot finish in time leaves SFTP, and that is remembered.
    override_wait("remote_search.engine_probe", 1ms);
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo"));
    EXPECT_EQ(events.front()["engine"], "SFTP progressivo");
    EXPECT_EQ(cached_remote_engine(*app_->state->get<RemoteEngineCache>(), scope_key(session), session, root.string()),
              RemoteSearchEngine::Sftp);
    override_wait("remote_search.engine_probe", std::nullopt);
  }
}

TEST_F(RemoteSearch, SearchesTheEngineCannotServeGoOverSftp) {
  const fs::path root = common_tree();
  own(root);
  struct Case {
    const char* port;
    Json options;
    std::string query;
    const char* engine;
  };
  const std::vector<Case> cases = {
      {"QV_TEST_SSH_PORT_NO_RG", Json{{"regex", true}}, "fo+", "SFTP progressivo"},
      {"QV_TEST_SSH_PORT_NO_RG", Json{{"multiline", true}}, "foo", "SFTP progressivo"},
      {"QV_TEST_SSH_PORT_NO_RG", Json::object(), "foo\nbar", "SFTP progressivo"},
      {"QV_TEST_SSH_PORT", Json{{"regex", true}}, "fo+", "ripgrep remoto"},
  };
  for (const Case& c : cases) {
    const std::string session = connect(port_of(c.port));
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, c.query, c.options));
    EXPECT_EQ(events.front()["engine"], c.engine) << c.port << " " << c.options.dump();
  }
  // A folder outside any git work tree, on a server with neither rg nor
  // find/grep, is searched over SFTP too.
  const fs::path plain = base_ / "plain";
  write_bytes(plain / "p.txt", "foo\n");
  own(plain);
  const std::string session = connect(port_of("QV_TEST_SSH_PORT_GIT_ONLY"));
  trust(session, plain);
  const auto events = search(args("r-" + text::new_uuid_v4(), session, plain, "foo"));
  EXPECT_EQ(events.front()["engine"], "SFTP progressivo");
  EXPECT_EQ(hits(events).size(), 1u);
}

TEST_F(RemoteSearch, DirtyBuffersComeFirstAndHideTheirFiles) {
  const fs::path root = common_tree();
  own(root);
  const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
  trust(session, root);
  const Json buffers = Json::array({
      Json{{"path", (root / "src/a.txt").string()}, {"content", "foo only here"}, {"dirty", true}},
      Json{{"path", (root / "src/b.md").string()}, {"content", "foo ignored"}, {"dirty", false}},
      Json{{"path", (root / "new.txt").string()}, {"content", "no match"}, {"dirty", true}},
  });
  const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo", Json::object(), buffers));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1]["kind"], "batch");
  EXPECT_EQ(events[1]["matches"][0]["source"], "unsaved_buffer");
  EXPECT_EQ(events[1]["matches"][0]["preview"], "foo only here");
  for (std::size_t i = 2; i < events.size(); ++i) {
    for (const Json& match : events[i].value("matches", Json::array())) EXPECT_NE(match["relativePath"], "src/a.txt");
  }
  EXPECT_EQ(events.back()["stats"]["matches"], 3);        // 1 from the buffer, 2 on the server
  EXPECT_EQ(events.back()["stats"]["filesScanned"], 4);   // 2 dirty buffers, 2 files

  // A dirty buffer outside the folder ends the search with an error.
  const Json outside = Json::array({Json{{"path", "/etc/passwd"}, {"content", "foo"}, {"dirty", true}}});
  const auto refused = search(args("r-" + text::new_uuid_v4(), session, root, "foo", Json::object(), outside));
  EXPECT_EQ(refused.back()["kind"], "error");
  EXPECT_EQ(refused.back()["message"], "Resultado fora da raiz remota autorizada.");
}

TEST_F(RemoteSearch, ResultLimitEndsPartialAndStopsTheRemoteCommand) {
  const fs::path root = endless_tree();
  for (const char* port : {"QV_TEST_SSH_PORT", "QV_TEST_SSH_PORT_NO_RG"}) {
    SCOPED_TRACE(port);
    const std::string session = connect(port_of(port));
    trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo", Json{{"maxResults", 40}, {"maxFileSize", 52428800}}));
    const Json& final = events.back();
    EXPECT_EQ(final["kind"], "partial") << final.dump();
    EXPECT_EQ(final["stats"]["matches"], 40);
    EXPECT_EQ(final["stats"]["limitReached"], true);
    EXPECT_EQ(final["message"], "O limite de resultados foi atingido; os resultados são parciais.");
    EXPECT_TRUE(eventually([&] { return processes_mentioning(id_).empty(); }, 30s))
        << "the remote command still runs after the limit";
  }
}

TEST_F(RemoteSearch, OutputBeyond16MiBBelowTheLimitIsComplete) {
  // 100 matching lines of 200 kB: over 20 MB of rg output, every byte of
  // which the collector reads as it streams.
  const fs::path root = base_ / "long";
  std::string lines;
  const std::string line = "foo " + std::string(200000, 'x') + "\n";
  for (int i = 0; i < 100; ++i) lines += line;
  write_bytes(root / "long.txt", lines);
  own(root);
  const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
  trust(session, root);
  const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo", Json{{"maxFileSize", 52428800}}));
  const Json& final = events.back();
  EXPECT_EQ(final["kind"], "completed") << final.dump();
  EXPECT_EQ(final["stats"]["matches"], 100);
  EXPECT_EQ(final["stats"]["truncated"], false);
}

TEST_F(RemoteSearch, CancelStopsTheRemoteCommand) {
  const fs::path root = endless_tree();
  const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
  trust(session, root);
  const std::string request = "r-" + text::new_uuid_v4();
  EXPECT_TRUE(ok("workspace_search_remote_start", args(request, session, root, "foo", Json{{"maxResults", 100000}, {"maxFileSize", 52428800}}))
                  .is_null());
  ASSERT_TRUE(eventually([&] { return of_request(request).size() >= 2; }, 30s)) << "no batch arrived";
  EXPECT_FALSE(processes_mentioning(id_).empty()) << "the command should still be running";
  EXPECT_EQ(ok("workspace_search_cancel", Json{{"requestId", request}}), true);
  ASSERT_TRUE(eventually([&] { return is_final(of_request(request).back()); }, 30s));
  const Json final = of_request(request).back();
  // Matches were already out, so the cut run ends partial rather than canceled.
  EXPECT_EQ(final["kind"], "partial") << final.dump();
  EXPECT_EQ(final["errorCategory"], "UNKNOWN");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(id_).empty(); }, 30s))
      << "the remote command still runs after the cancel";
}

TEST_F(RemoteSearch, RevokingTrustStopsTheSearch) {
  const fs::path root = endless_tree();
  const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
  const std::string workspace = trust(session, root);
  const std::string request = "r-" + text::new_uuid_v4();
  EXPECT_TRUE(ok("workspace_search_remote_start",
                 args(request, session, root, "foo", Json{{"maxResults", 100000}, {"maxFileSize", 52428800}}))
                  .is_null());
  ASSERT_TRUE(eventually([&] { return of_request(request).size() >= 2; }, 30s)) << "no batch arrived";
  EXPECT_EQ(ok("workspace_trust_revoke", Json{{"workspaceId", workspace}}), true);
  ASSERT_TRUE(eventually([&] { return is_final(of_request(request).back()); }, 30s));
  EXPECT_EQ(of_request(request).back()["kind"], "partial") << of_request(request).back().dump();
  EXPECT_TRUE(eventually([&] { return processes_mentioning(id_).empty(); }, 30s));
}

TEST_F(RemoteSearch, PathsWithNewlinesAndNonUtf8Content) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "rg" : "sftp");
    const fs::path root = base_ / (trusted ? "odd-trusted" : "odd");
    write_bytes(root / "new\nline.txt", "foo\n");
    write_bytes(root / "latin1.txt", "foo \xE9t\xE9\n");
    own(root);
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    if (trusted) trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "foo"));
    std::set<std::string> paths;
    for (const Hit& hit : hits(events)) paths.insert(hit.relative);
    // rg reports a line that is not UTF-8 only as bytes, which is dropped; the
    // SFTP text read refuses the file and counts it as skipped.
    EXPECT_EQ(paths, std::set<std::string>{"new\nline.txt"});
    if (!trusted) {
      EXPECT_EQ(events.back()["stats"]["filesSkipped"], 1);
    }
  }
}

TEST_F(RemoteSearch, HostileFileNamesKeepTheirExactPaths) {
  // A line break, a colon or a backslash is part of a name: none may split it,
  // end it early or turn it into another file ("back/slash.txt" exists too).
  const std::set<Hit> expected = {
      {"new\nline.txt", 1, 1, "needle one"},
      {"colon:1:fake.txt", 2, 1, "needle two"},
      {"back\\slash.txt", 1, 1, "needle three"},
      {"back/slash.txt", 1, 7, "other needle"},
  };
  const auto tree = [&](const std::string& name) {
    const fs::path root = base_ / name;
    write_bytes(root / "new\nline.txt", "needle one\n");
    write_bytes(root / "colon:1:fake.txt", "first\nneedle two\n");
    write_bytes(root / "back\\slash.txt", "needle three\n");
    write_bytes(root / "back/slash.txt", "other needle\n");
    git_init(root);
    own(root);
    return root;
  };
  const fs::path trusted_root = tree("hostile");
  const fs::path untrusted_root = tree("hostile-untrusted");
  const std::vector<EngineCase> cases = {
      {"QV_TEST_SSH_PORT", true, "ripgrep remoto"},
      {"QV_TEST_SSH_PORT_NO_RG", true, "find/grep remoto"},
      {"QV_TEST_SSH_PORT_GIT_ONLY", true, "git grep (somente arquivos rastreados)"},
      {"QV_TEST_SSH_PORT", false, "SFTP progressivo"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.engine);
    const fs::path& root = c.trusted ? trusted_root : untrusted_root;
    const std::string session = connect(port_of(c.port_variable));
    if (c.trusted) trust(session, root);
    const auto events = search(args("r-" + text::new_uuid_v4(), session, root, "needle"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["engine"], c.engine);
    EXPECT_EQ(events.back()["kind"], "completed") << events.back().dump();
    EXPECT_EQ(hits(events), expected);
    for (const Json& event : events) {
      for (const Json& match : event.value("matches", Json::array())) {
        EXPECT_EQ(match["path"], root.string() + "/" + match["relativePath"].get<std::string>());
      }
    }
  }
}

TEST_F(RemoteSearch, TheSftpWalkEndsWhenTheSessionFails) {
  // A thousand folders, the first of them holding a match: a walk still far
  // from its end when that match has been sent.
  const fs::path root = base_ / "wide";
  for (int i = 0; i < 1000; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  write_bytes(root / "d0/a.txt", "foo\n");
  own(root);
  const auto start_and_wait_for_a_match = [&](const std::string& session) {
    const std::string request = "r-" + text::new_uuid_v4();
    EXPECT_TRUE(ok("workspace_search_remote_start", args(request, session, root, "foo")).is_null());
    EXPECT_TRUE(eventually([&] { return of_request(request).size() >= 2; }, 30s)) << "no match arrived";
    return request;
  };
  // Far less than every later request of the walk running out in turn,
  // and room for the requests already sent under the longer limit on a
  // loaded machine.
  const auto final_event = [&](const std::string& request) {
    EXPECT_TRUE(eventually([&] { return is_final(of_request(request).back()); }, 60s)) << "the search never ended";
    return of_request(request).back();
  };
  {
    // A server that stops answering ends the search with the time-out,
    // instead of every later request running out in turn. (The shorter
    // request limit comes after the first folder: a large listing on a busy
    // machine may take a while.)
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    const int connection = connection_process(session);
    const std::string request = start_and_wait_for_a_match(session);
    override_wait("sftp.request", 2s);
    const Stopped stopped(connection);
    const Json final = final_event(request);
    EXPECT_EQ(final["kind"], "error") << final.dump();
    EXPECT_EQ(final["errorCategory"], "TIMEOUT");
    override_wait("sftp.request", std::nullopt);
  }
  {
    // A lost connection ends the search with that loss, not as a search that
    // found nothing or found all there was.
    const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
    const int connection = connection_process(session);
    const std::string request = start_and_wait_for_a_match(session);
    ::kill(connection, SIGKILL);
    const Json final = final_event(request);
    EXPECT_EQ(final["kind"], "error") << final.dump();
    EXPECT_EQ(final["errorCategory"], "SSH_DISCONNECTED");
  }
}

TEST_F(RemoteSearch, RefusedStartsSendNothing) {
  const fs::path root = common_tree();
  own(root);
  const std::string mine = connect(port_of("QV_TEST_SSH_PORT"));
  const std::string theirs = connect(port_of("QV_TEST_SSH_PORT"), "workspace-1");
  struct Case {
    const char* name;
    Json arguments;
    std::string message;
  };
  Json no_buffers = args("r-x1", mine, root, "foo");
  no_buffers.erase("buffers");
  const std::vector<Case> cases = {
      {"empty query", args("r-x2", mine, root, ""), "Digite um termo para pesquisar."},
      {"bad regex", args("r-x3", mine, root, "(", Json{{"regex", true}}), "Regex invalida: "},
      {"other window", args("r-x4", theirs, root, "foo"), "Permissão negada ao acessar \"sessão de outra janela\"."},
      {"unknown session", args("r-x5", "nope", root, "foo"), "\"sessão\" não foi encontrado."},
      {"not a folder", args("r-x6", mine, root / "src/a.txt", "foo"), "O workspace SSH precisa ser uma pasta."},
      {"no buffers", no_buffers, "buffers"},
  };
  for (const Case& c : cases) {
    const Json rejection = error("workspace_search_remote_start", c.arguments);
    const std::string text = rejection.is_object() ? rejection.value("message", "") : rejection.dump();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << rejection.dump();
    EXPECT_FALSE(app_->state->get<WorkspaceSearchRegistry>()->contains(c.arguments["requestId"].get<std::string>()))
        << c.name;
  }
  task_pool().wait_idle();
  for (const Case& c : cases) EXPECT_TRUE(of_request(c.arguments["requestId"]).empty()) << c.name;
}

TEST_F(RemoteSearch, ANewStartReplacesTheRunningSearch) {
  const fs::path root = endless_tree();
  const std::string session = connect(port_of("QV_TEST_SSH_PORT"));
  trust(session, root);
  Json first = args("same", session, root, "foo", Json{{"maxResults", 100000}, {"maxFileSize", 52428800}});
  EXPECT_TRUE(ok("workspace_search_remote_start", first).is_null());
  ASSERT_TRUE(eventually([&] { return of_request("same").size() >= 2; }, 30s));
  Json second = args("same", session, root, "zzz-none");
  second["generation"] = 4;
  const auto events = search(second);
  std::map<int, std::vector<std::string>> kinds;
  for (const Json& event : events) kinds[event["generation"].get<int>()].push_back(event["kind"]);
  ASSERT_TRUE(eventually([&] {
    kinds.clear();
    for (const Json& event : of_request("same")) kinds[event["generation"].get<int>()].push_back(event["kind"]);
    return !kinds[3].empty() && is_final(Json{{"kind", kinds[3].back()}});
  }, 30s));
  EXPECT_EQ(kinds[3].back(), "partial") << "the first search was cut off after its matches";
  EXPECT_EQ(kinds[4].back(), "no_match");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(id_).empty(); }, 30s))
      << "the replaced search's command still runs";
}

}  // namespace
}  // namespace qv
