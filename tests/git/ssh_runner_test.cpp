#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "errors/app_error.h"
#include "git/detection.h"
#include "git/local_runner.h"
#include "../runtime/test_util.h"
#include "git_fixture.h"
#include "git/repository_info.h"
#include "git/ssh_runner.h"
#include "local/local_registry.h"
#include "runtime/process.h"
#include "ssh/known_hosts.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/transport.h"
#include "support/services.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnv =
    "GIT_PAGER=cat GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no GIT_TERMINAL_PROMPT=0 GPG_TTY= LC_ALL=C";

TEST(SshGitLines, RunLineIsQuotedWordForWord) {
  EXPECT_EQ(ssh_git_run_line("/srv/my repo", {"status", "--porcelain=v2"}),
            "cd -- '/srv/my repo' && " + std::string(kEnv) +
                " git '--literal-pathspecs' 'status' '--porcelain=v2'");
  EXPECT_EQ(ssh_git_run_line("/r", {"commit", "-m", "it's"}),
            "cd -- '/r' && " + std::string(kEnv) + " git '--literal-pathspecs' 'commit' '-m' 'it'\\''s'");
  EXPECT_EQ(ssh_git_run_line("/r", {"-c", "sequence.editor=E", "rebase"}),
            "cd -- '/r' && GIT_SEQUENCE_EDITOR='E' " + std::string(kEnv) +
                " git '--literal-pathspecs' '-c' 'sequence.editor=E' 'rebase'");
  // Stash takes no path from the user and needs its own ":/" magic.
  EXPECT_EQ(ssh_git_run_line("/r", {"stash", "push"}), "cd -- '/r' && " + std::string(kEnv) + " git 'stash' 'push'");
  EXPECT_EQ(join_shell_words({"a b", ""}), (std::vector<std::string>{"'a b'", "''"}));
}

TEST(SshGitLines, ProbeAndRebaseLines) {
  EXPECT_EQ(ssh_git_probe_line("/srv/r", {"status"}),
            "cd -- '/srv/r' && { export GIT_PAGER=cat GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no GIT_TERMINAL_PROMPT=0 "
            "GPG_TTY= LC_ALL=C; git remote -v; qv_code=$?; printf '\\000QVR_REMOTES:%s\\000' \"$qv_code\"; git "
            "config --get user.name; qv_code=$?; printf '\\000QVR_NAME:%s\\000' \"$qv_code\"; git config --get "
            "user.email; qv_code=$?; printf '\\000QVR_EMAIL:%s\\000' \"$qv_code\"; git --version; qv_code=$?; "
            "printf '\\000QVR_VERSION:%s\\000' \"$qv_code\"; git '--literal-pathspecs' 'status'; }");
  EXPECT_EQ(ssh_git_rebase_line("/srv/r"),
            "cd -- '/srv/r' && { test -d \"$(git rev-parse --git-path rebase-merge)\" || test -d \"$(git "
            "rev-parse --git-path rebase-apply)\"; }");
}

TEST(SshGitLines, JoinKeepsTheRootAsStored) {
  const SshGitExecutor executor(SshGitSession{WindowProfileKey{"", "p"}}, "/srv/repo//", nullptr);
  EXPECT_EQ(executor.root(), "/srv/repo//");
  EXPECT_EQ(executor.join("src/a.txt"), "/srv/repo/src/a.txt");
  EXPECT_EQ(SshGitExecutor(SshGitSession{WindowProfileKey{"", "p"}}, "/", nullptr).join("src/a.txt"), "/src/a.txt");
}

std::string section(std::string_view body, std::string_view name, std::string_view code) {
  std::string out(body);
  out.push_back('\0');
  out.append(name).append(":").append(code);
  out.push_back('\0');
  return out;
}

CommandOutput probe_output(std::string stdout_bytes) { return CommandOutput{std::move(stdout_bytes), "", 0, false}; }

TEST(SshGitProbe, SectionsAndTheirCodes) {
  struct Case {
    std::string code;
    std::optional<std::int32_t> expected;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"+0", 0},
                                         {"-1", -1},
                                         {"2147483647", 2147483647},
                                         {"-2147483648", -2147483647 - 1},
                                         {"2147483648", std::nullopt},
                                         {"1a", std::nullopt},
                                         {" ", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt}}) {
    const std::string text = section("body", "QVR_NAME", c.code) + "rest";
    if (c.expected) {
      const GitProbeSection s = read_probe_section(text, "QVR_NAME");
      EXPECT_EQ(s.body, "body");
      EXPECT_EQ(s.code, *c.expected);
      EXPECT_EQ(s.rest, "rest");
    } else {
      try {
        read_probe_section(text, "QVR_NAME");
        ADD_FAILURE() << c.code;
      } catch (const AppError& error) {
        EXPECT_EQ(error, generic_internal_error()) << c.code;
      }
    }
  }
  EXPECT_THROW(read_probe_section("no marker", "QVR_NAME"), AppError);
  EXPECT_THROW(read_probe_section(std::string("x\0QVR_NAME:", 11), "QVR_NAME"), AppError);
  EXPECT_THROW(read_probe_section(std::string("x\0QVR_NAME:0", 12), "QVR_NAME"), AppError);
}

TEST(SshGitProbe, OutputBecomesRepositoryInformation) {
  const std::string main_output = std::string("? a") + '\0' + "? b" + '\0';
  const std::string stdout_bytes = section("origin\thttps://u:p@h/r (fetch)\n", "QVR_REMOTES", "0") +
                                   section("", "QVR_NAME", "1") + section("   \n", "QVR_EMAIL", "0") +
                                   section("git version 2.39.5\n", "QVR_VERSION", "0") + main_output;
  CommandOutput probe{stdout_bytes, "warning\n", 1, true};
  const GitRepositoryInfo info = parse_git_probe_output(probe, 42);
  ASSERT_EQ(info.remotes.size(), 1u);
  EXPECT_EQ(info.remotes[0].url, "https://***@h/r");
  EXPECT_EQ(info.user_name, std::nullopt);
  EXPECT_EQ(info.user_email, std::nullopt);
  EXPECT_EQ(info.version, "git version 2.39.5");
  EXPECT_EQ(info.output.stdout_bytes, main_output);
  EXPECT_EQ(info.output.stderr_bytes, "warning\n");
  EXPECT_EQ(info.output.exit_code, 1);
  EXPECT_TRUE(info.output.truncated);
  EXPECT_EQ(info.status_ms, 42u);
  EXPECT_EQ(info.metadata_ms, 42u);
  EXPECT_EQ(info.command_count, 1u);

  struct Failure {
    std::string stdout_bytes;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {section("", "QVR_REMOTES", "128") + section("", "QVR_NAME", "1") + section("", "QVR_EMAIL", "1") +
           section("git version 2\n", "QVR_VERSION", "0"),
       "Não foi possível listar os remotes: fatal: bad"},
      {section("", "QVR_REMOTES", "0") + section("", "QVR_NAME", "3") + section("", "QVR_EMAIL", "1") +
           section("git version 2\n", "QVR_VERSION", "0"),
       "Não foi possível consultar a configuração Git: fatal: bad"},
      {section("", "QVR_REMOTES", "0") + section("", "QVR_NAME", "1") + section("", "QVR_EMAIL", "1") +
           section("", "QVR_VERSION", "127"),
       "Não foi possível consultar a versão: fatal: bad"},
  };
  for (const Failure& f : failures) {
    try {
      parse_git_probe_output(CommandOutput{f.stdout_bytes, "fatal: bad\n", 0, false}, 0);
      ADD_FAILURE() << f.message;
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error(f.message));
    }
  }
  const std::string empty_version = section("", "QVR_REMOTES", "0") + section("", "QVR_NAME", "1") +
                                    section("", "QVR_EMAIL", "1") + section(" \n", "QVR_VERSION", "0");
  EXPECT_THROW(parse_git_probe_output(probe_output(empty_version), 0), AppError);
}

// ---- against the test sshd ----------------------------------------------------

std::string env_text(const char* name) { return test::service_env(name).value_or(""); }

// A repository folder in the test user's home, owned by that user.
class RemoteFolder {
 public:
  RemoteFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::path(env_text("QV_TEST_SSH_HOME")) /
            ("qv-git-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~RemoteFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Hands everything to the test user, so that git there trusts it.
  void hand_over() const {
    ProcessSpec spec;
    spec.program = "chown";
    spec.args = {"-R", env_text("QV_TEST_SSH_USER") + ":", path_.string()};
    auto done = run_and_capture(spec, std::chrono::seconds(30));
    ASSERT_TRUE(done && done->exit_code == 0);
  }

 private:
  fs::path path_;
};

class SshGit : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    const auto port = static_cast<std::uint16_t>(std::stoi(env_text("QV_TEST_SSH_PORT")));
    const SocketAddress address = resolve_first_address("127.0.0.1", port, std::chrono::seconds(5));
    auto session = std::make_shared<SshClientSession>(tcp_connect(address, std::chrono::seconds(5)), "127.0.0.1");
    session->handshake(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(ssh_userauth_password(session->raw(), env_text("QV_TEST_SSH_USER").c_str(),
                                    env_text("QV_TEST_SSH_PASSWORD").c_str()),
              SSH_AUTH_SUCCESS);
    connection_ = SshConnection::start(std::move(session));
    SftpStartResult sftp = open_sftp_subsystem(*connection_, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    sessions_ =
        create_ssh_session_registry(load_known_hosts_store(store_.path()), std::make_shared<PerformanceRecorder>());
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = "prof";
    entry.client = connection_;
    entry.sftp = sftp.client;
    entry.status = SshStatus::Connected;
    sessions_->sessions->write([&](auto& entries) { entries.emplace("session-1", std::move(entry)); });
  }

  void TearDown() override {
    if (connection_) connection_->disconnect();
  }

  // A committed repository in a remote folder, with a subfolder "sub".
  void make_repo(const fs::path& dir) {
    fs::create_directories(dir / "sub");
    test::fixture_git(dir, {"init", "-q"});
    test::write_file(dir / "sub" / "a.txt", "a\n");
    test::fixture_git(dir, {"add", "."});
    test::fixture_git(dir, {"commit", "-q", "-m", "first"});
  }

  Place target(const fs::path& dir) const { return Place::ssh_profile("prof", dir.string()); }

  test::TempDir store_;
  std::shared_ptr<SshConnection> connection_;
  std::shared_ptr<SshSessionRegistry> sessions_;
  GitContext git() const {
    return GitContext{std::make_shared<AuthorizedLocalRoots>(), sessions_, root_cache_, {}, generations_,
                      sessions_->performance};
  }
  std::shared_ptr<GitSnapshotGenerations> generations_ = std::make_shared<GitSnapshotGenerations>();
  std::shared_ptr<GitRootCache> root_cache_ = std::make_shared<GitRootCache>();
};

TEST_F(SshGit, RunsGitInTheRootAndCapsEachStream) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "my repo";
  make_repo(repo);
  folder.hand_over();
  const SshGitExecutor executor(SshGitSession{WindowProfileKey{"", "prof"}}, repo.string(), sessions_);

  const CommandOutput top = executor.run({"rev-parse", "--show-toplevel"}, kGitCommandWait);
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_EQ(top.stdout_bytes, repo.string() + "\n");

  const CommandOutput failed = executor.run({"rev-parse", "--verify", "missing"}, kGitCommandWait);
  EXPECT_EQ(failed.exit_code, 128);
  EXPECT_NE(failed.stderr_bytes.find("fatal:"), std::string::npos);

  const CommandOutput big = executor.run({"-c", "alias.big=!head -c 2097152 /dev/zero", "big"}, kGitCommandWait);
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.stdout_bytes.size(), kSshGitOutputCap);
  EXPECT_TRUE(big.truncated);

  // A run given up at its limit or by its token leaves no git behind on the
  // server.
  const auto ended = [](const std::string& needle) {
    return test::eventually([&] { return test::processes_mentioning(needle).empty(); }, std::chrono::seconds(5));
  };
  const std::string late = test::unique_sleep_seconds();
  try {
    executor.run({"-c", "alias.hang=!sleep " + late, "hang"},
                 NamedWait{"test.git.hang", std::chrono::milliseconds(300)});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, timeout_error());
  }
  EXPECT_TRUE(ended(late));

  CancellationToken cancel;
  const SshGitExecutor cancellable(SshGitSession{WindowProfileKey{"", "prof"}}, repo.string(), sessions_, cancel);
  const fs::path started = folder.path() / "started";
  const std::string canceled = test::unique_sleep_seconds();
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  const auto begun = std::chrono::steady_clock::now();
  try {
    cancellable.run({"-c", "alias.hang=!touch '" + started.string() + "'; sleep " + canceled, "hang"}, kGitCommandWait);
    ADD_FAILURE() << "the run outlived its token";
  } catch (const AppError& error) {
    EXPECT_EQ(error, git_canceled_error());
  }
  canceller.join();
  EXPECT_TRUE(fs::exists(started));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_TRUE(ended(canceled));
  EXPECT_THROW(cancellable.run({"status"}, kGitCommandWait), AppError) << "nothing starts once it fired";

  // The session "session-1" is the profile "prof" of the window "main".
  const struct {
    SshGitSession session;
    bool runs;
  } sessions[] = {
      {SshGitSession{WindowProfileKey{"", "other-profile"}}, false},
      {SshGitSession{WindowProfileKey{"main", "prof"}}, true},
      {SshGitSession{WindowProfileKey{"workspace-1", "prof"}}, false},
      // A session settled on earlier is used as it is, and only while connected.
      {SshGitSession{WindowProfileKey{"main", "prof"}, "session-1"}, true},
      {SshGitSession{WindowProfileKey{"main", "prof"}, "session-gone"}, false},
  };
  for (const auto& c : sessions) {
    const SshGitExecutor executor(c.session, repo.string(), sessions_);
    try {
      EXPECT_EQ(executor.run({"status", "--porcelain"}, kGitCommandWait).exit_code, 0);
      EXPECT_TRUE(c.runs) << c.session.profile.window << " " << c.session.profile.profile_id;
    } catch (const AppError& error) {
      EXPECT_FALSE(c.runs) << c.session.profile.window << " " << c.session.profile.profile_id;
      EXPECT_EQ(error, validation_error("Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA."));
    }
  }
}

TEST_F(SshGit, PerCallCapAndStreamedRuns) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "repo";
  make_repo(repo);
  folder.hand_over();
  const SshGitExecutor executor(SshGitSession{WindowProfileKey{"", "prof"}}, repo.string(), sessions_);

  const std::vector<std::string> big = {"-c", "alias.big=!head -c 2097152 /dev/zero", "big"};
  const CommandOutput over = executor.run_capped(big, kGitCommandWait, 2097153);
  EXPECT_EQ(over.stdout_bytes.size(), 2097152u);
  EXPECT_FALSE(over.truncated);
  EXPECT_EQ(executor.run_capped(big, kGitCommandWait, 7).stdout_bytes.size(), 7u);

  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  std::string received;
  const CommandOutput out = executor.run_streamed({"-c", "alias.echo=!cat", "echo"}, input, kGitCommandWait,
                                                  [&](std::string_view piece) { received.append(piece); });
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.stdout_bytes.empty());
  EXPECT_EQ(received.size(), input.size()) << "more than the runner's cap, none of it dropped";
  EXPECT_EQ(received, input);
}

TEST_F(SshGit, ProbeGathersEverythingInOneRoundTrip) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "r";
  make_repo(repo);
  test::fixture_git(repo, {"remote", "add", "origin", "https://me:secret@example.com/r.git"});
  test::fixture_git(repo, {"config", "user.email", "dev@example.com"});
  test::write_file(repo / "new.txt", "n");
  folder.hand_over();
  const SshGitExecutor executor(SshGitSession{WindowProfileKey{"", "prof"}}, repo.string(), sessions_);
  const GitRepositoryInfo info = executor.repository_info({"status", "--porcelain=v2", "-z"});
  EXPECT_EQ(info.output.exit_code, 0);
  EXPECT_EQ(info.output.stdout_bytes, std::string("? new.txt") + '\0');
  ASSERT_EQ(info.remotes.size(), 1u);
  EXPECT_EQ(info.remotes[0].url, "https://***@example.com/r.git");
  EXPECT_EQ(info.remotes[0].identity, git_remote_identity("origin", "https://me:secret@example.com/r.git"));
  EXPECT_EQ(info.user_email, "dev@example.com");
  EXPECT_TRUE(info.version.starts_with("git version ")) << info.version;
  EXPECT_EQ(info.command_count, 1u);
}

TEST_F(SshGit, RebaseCheck) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "r";
  make_repo(repo);
  folder.hand_over();
  const SshGitExecutor executor(SshGitSession{WindowProfileKey{"", "prof"}}, repo.string(), sessions_);
  EXPECT_FALSE(executor.rebase_in_progress());
  fs::create_directories(repo / ".git" / "rebase-merge");
  folder.hand_over();
  EXPECT_TRUE(executor.rebase_in_progress());
  // Outside a repository git fails and test sees a folder that is not there.
  EXPECT_FALSE(SshGitExecutor(SshGitSession{WindowProfileKey{"", "prof"}}, folder.path().string(), sessions_).rebase_in_progress());
}

TEST_F(SshGit, DetectionReRootsAndCachesPerSession) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "r";
  make_repo(repo);
  fs::create_symlink(repo, folder.path() / "link");
  folder.hand_over();
  const std::string authorised = (folder.path() / "link").string();
  const Place sub = target(folder.path() / "link" / "sub");

  const Place opened = open_git_repository(git(), authorised, sub);
  EXPECT_EQ(std::get<Place::Ssh>(opened.value).path, repo.string());
  const auto cached = lookup_git_root_cache(git(), authorised, sub);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->root(), repo.string());
  // Another authorised folder text does not use the entry.
  EXPECT_EQ(lookup_git_root_cache(git(), repo.string(), sub), nullptr);

  const GitRepository located = locate_git_repository(git(), opened);
  EXPECT_EQ(located->root(), repo.string());
  EXPECT_EQ(located->run({"rev-parse", "HEAD"}, kGitCommandWait).exit_code, 0);
}

TEST_F(SshGit, DetectionRefusals) {
  RemoteFolder folder;
  const fs::path repo = folder.path() / "r";
  make_repo(repo);
  test::fixture_git(repo, {"worktree", "add", "-q", (folder.path() / "wt").string()});
  fs::create_directories(folder.path() / "plain");
  folder.hand_over();

  struct Case {
    fs::path dir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {repo / "sub",
       "O repositório começa acima da pasta SSH autorizada. Abra a raiz do repositório no workspace SSH."},
      {folder.path() / "wt",
       "Os metadados do repositório ficam fora da pasta SSH autorizada. Linked worktrees e submódulos externos "
       "não são suportados neste workspace."},
      {folder.path() / "plain", "Esta pasta não contém um repositório Git."},
  };
  for (const Case& c : cases) {
    try {
      locate_git_repository(git(), target(c.dir));
      ADD_FAILURE() << c.dir;
    } catch (const AppError& error) {
      EXPECT_EQ(error, validation_error(c.message)) << c.dir;
    }
  }
  const Place plain = target(folder.path() / "plain");
  const Place unchanged = open_git_repository(git(), std::get<Place::Ssh>(plain.value).path, plain);
  EXPECT_EQ(std::get<Place::Ssh>(unchanged.value).path, (folder.path() / "plain").string());
  EXPECT_EQ(lookup_git_root_cache(git(), std::get<Place::Ssh>(plain.value).path, plain), nullptr);
}

// Git reaching a remote over ssh must fail, never wait for a host-key
// confirmation or a password that nobody can type.
TEST(LocalGitPrompts, SshTransportNeverWaitsForAnswers) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  const std::string url = "ssh://" + env_text("QV_TEST_SSH_USER") + "@127.0.0.1:" + env_text("QV_TEST_SSH_PORT") +
                          "/nowhere.git";
  const std::vector<std::vector<std::string>> attempts = {
      // Unknown host key: ssh would ask whether to trust it.
      {"ls-remote", url},
      // Host key accepted, no key offered: ssh would ask for the password.
      {"-c",
       "core.sshCommand=ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
       "PreferredAuthentications=password,keyboard-interactive",
       "ls-remote", url},
  };
  for (const auto& args : attempts) {
    const auto started = std::chrono::steady_clock::now();
    const CommandOutput output = executor.run(args, kGitCommandWait);
    EXPECT_NE(output.exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace qv
