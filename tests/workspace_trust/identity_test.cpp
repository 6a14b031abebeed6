#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "logging/log.h"
#include "place/handle.h"
#include "trust_fixture.h"

namespace qv {
namespace {

using test::facts;
using test::FakeSessions;

std::string canonical_of(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved;
  std::free(resolved);
  return out;
}

AppError resolve_error(WorkspaceTrustStore& store, const Place& descriptor) {
  try {
    resolve_place_identity(store, descriptor);
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "resolved";
  return generic_internal_error();
}

TEST(WorkspaceIdentityHash, DigestsLengthPrefixedParts) {
  EXPECT_EQ(workspace_identity_hash({"local", "abc"}),
            "9c63f0775bded375496836332c2ec401f953ec17cefcf492a673bf0b9b6db531");
  // The length prefix keeps part boundaries apart.
  EXPECT_NE(workspace_identity_hash({"ab", "c"}), workspace_identity_hash({"a", "bc"}));
}

class LocalIdentity : public ::testing::Test {
 protected:
  test::TempDir dir_;
  WorkspaceTrustStore store_{dir_ / "workspace_trust.json", std::nullopt, {}};
};

TEST_F(LocalIdentity, EverySpellingOfOneFolderGivesOneIdentity) {
  std::filesystem::create_directories(dir_ / "Work" / "App");
  std::filesystem::create_directory_symlink(dir_ / "Work" / "App", dir_ / "link");
  const std::string canonical = canonical_of(dir_ / "Work" / "App");
  const std::string plain = (dir_ / "Work" / "App").string();
  const std::string relative = std::filesystem::relative(dir_ / "Work" / "App").string();

  for (const std::string& spelling : {plain, plain + "/", plain + "/./", (dir_ / "Work" / ".." / "Work" / "App").string(),
                                      (dir_ / "link").string(), relative}) {
    SCOPED_TRACE(spelling);
    const WorkspaceIdentity identity = resolve_place_identity(store_, Place::local(spelling));
    EXPECT_EQ(identity, test::local_identity(canonical));
    EXPECT_EQ(identity.workspace_id, workspace_identity_hash({"local", canonical}));
    EXPECT_FALSE(identity.profile_id || identity.endpoint_key || identity.endpoint || identity.host_key_type ||
                 identity.host_fingerprint);
  }
}

TEST_F(LocalIdentity, LetterCaseNamesAnotherFolder) {
  std::filesystem::create_directories(dir_ / "x" / "Proj");
  const AppError missing = resolve_error(store_, Place::local((dir_ / "x" / "proj").string()));
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);

  std::filesystem::create_directories(dir_ / "x" / "proj");
  const auto upper = resolve_place_identity(store_, Place::local((dir_ / "x" / "Proj").string()));
  const auto lower = resolve_place_identity(store_, Place::local((dir_ / "x" / "proj").string()));
  EXPECT_NE(upper.workspace_id, lower.workspace_id);
  EXPECT_NE(upper.canonical_key, lower.canonical_key);
  EXPECT_EQ(upper.canonical_key.find('\\'), std::string::npos);
}

TEST_F(LocalIdentity, RefusalsFollowTheFileSystemError) {
  test::write_file(dir_ / "file.txt", "x");
  const std::string missing = "no/such/Folder";
  const std::string over_path_max = "/" + std::string(PATH_MAX + 10, 'a');
  const std::string over_name_max = (dir_ / std::string(NAME_MAX + 1, 'b')).string();
  struct Case {
    std::string path;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir_ / "file.txt").string(), AppErrorKind::Validation, "O workspace Local precisa ser uma pasta."},
      {missing, AppErrorKind::NotFound, "\"no/such/Folder\" não foi encontrado."},
      {"", AppErrorKind::NotFound, "\"\" não foi encontrado."},
      {(dir_ / "file.txt" / "sub").string(), AppErrorKind::NotFound,
       "\"" + (dir_ / "file.txt" / "sub").string() + "\" não foi encontrado."},
      // A NUL would make the system resolve only the text before it.
      {dir_.path().string() + std::string("\0/../etc", 8), AppErrorKind::Internal, "Ocorreu um erro inesperado."},
      {over_path_max, AppErrorKind::Internal, "Ocorreu um erro inesperado."},
      {over_name_max, AppErrorKind::Internal, "Ocorreu um erro inesperado."},
  };
  log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    const AppError error = resolve_error(store_, Place::local(c.path));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(LocalIdentity, FolderNamedWithInvalidUtf8HasNoIdentity) {
  // Two such folders would share one identity if the bytes were replaced.
  std::filesystem::create_directory(dir_ / "a\xff");
  std::filesystem::create_directory(dir_ / "a\xfe");
  log::Capture capture;
  EXPECT_EQ(resolve_error(store_, Place::local((dir_ / "a\xff").string())).kind, AppErrorKind::Internal);
  EXPECT_EQ(resolve_error(store_, Place::local((dir_ / "a\xfe").string())).kind, AppErrorKind::Internal);
}

TEST_F(LocalIdentity, InaccessibleFolderIsPermissionDenied) {
  std::filesystem::create_directories(dir_ / "locked" / "inner");
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
  const std::string path = (dir_ / "locked" / "inner").string();
  // Root ignores permissions: the check runs in a child that drops to nobody.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string answer;
    try {
      resolve_place_identity(store_, Place::local(path));
      answer = "resolved";
    } catch (const AppError& error) {
      answer = std::string(wire_name(error.kind)) + "|" + error.message + "|" + error.suggestion.value_or("");
    }
    [[maybe_unused]] auto written = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(answer, "permission_denied|Permissão negada ao acessar \"" + path +
                        "\".|Verifique se o usuário conectado tem permissão de acesso a este caminho.");
}

class SshIdentity : public ::testing::Test {
 protected:
  void SetUp() override { store_.set_ssh_identity_resolver(sessions_); }

  WorkspaceIdentity resolve(const std::string& session, const std::string& path) {
    return resolve_place_identity(store_, Place::ssh_session(session, path));
  }
  AppError refuse(const std::string& session, const std::string& path) {
    return resolve_error(store_, Place::ssh_session(session, path));
  }

  test::TempDir dir_;
  WorkspaceTrustStore store_{dir_ / "workspace_trust.json", std::nullopt, {}};
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
};

TEST_F(SshIdentity, BuildsTheIdentityFromTheSessionFacts) {
  sessions_->add("s1", facts("p1", "deploy", "Srv-A", 2222, "ssh-ed25519", "SHA256:k1"));
  const WorkspaceIdentity identity = resolve("s1", "/srv/app");
  EXPECT_EQ(identity.kind, WorkspaceKind::Ssh);
  EXPECT_EQ(identity.endpoint, "deploy@Srv-A:2222");
  EXPECT_EQ(identity.endpoint_key, "deploy@srv-a:2222");
  EXPECT_EQ(identity.display_name, "deploy@Srv-A:2222/srv/app");
  EXPECT_EQ(identity.canonical_path, "/srv/app");
  EXPECT_EQ(identity.canonical_key, "/srv/app");
  EXPECT_EQ(identity.profile_id, "p1");
  EXPECT_EQ(identity.host_key_type, "ssh-ed25519");
  EXPECT_EQ(identity.host_fingerprint, "SHA256:k1");
  EXPECT_EQ(identity.workspace_id,
            workspace_identity_hash({"ssh", "deploy@srv-a:2222", "ssh-ed25519", "SHA256:k1", "/srv/app"}));
}

TEST_F(SshIdentity, OnlyEndpointHostKeyAndFolderMakeTheId) {
  const std::string base = test::ssh_identity("/srv/app", facts("p1", "deploy", "Srv-A", 2222)).workspace_id;
  struct Case {
    const char* name;
    SshSessionFacts facts;
    bool same;
  };
  const std::vector<Case> cases = {
      {"host case", facts("p1", "deploy", "SRV-a", 2222), true},
      {"other profile", facts("p2", "deploy", "Srv-A", 2222), true},
      {"user case", facts("p1", "Deploy", "Srv-A", 2222), false},
      {"port", facts("p1", "deploy", "Srv-A", 22), false},
      {"key type", facts("p1", "deploy", "Srv-A", 2222, "ecdsa-sha2-nistp256"), false},
      {"fingerprint", facts("p1", "deploy", "Srv-A", 2222, "ssh-ed25519", "SHA256:other"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::ssh_identity("/srv/app", c.facts).workspace_id == base, c.same) << c.name;
  }
}

TEST_F(SshIdentity, BlankOrMalformedInputIsRefusedBeforeTheRegistry) {
  sessions_->add("s1", facts());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "/srv"}, {"", "/srv"}, {"s1", ""}, {"s1", " \t\u3000"}, {"s1", std::string("/srv\0x", 6)}};
  for (const auto& [session, path] : cases) {
    const AppError error = refuse(session, path);
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "Sessão e caminho SSH são obrigatórios para identificar o workspace.");
  }
  EXPECT_EQ(sessions_->facts_calls, 0);
}

TEST_F(SshIdentity, UnknownOrVanishedSessionIsNotFound) {
  EXPECT_EQ(refuse("nope", "/srv").message, "\"sessão SSH\" não foi encontrado.");
  sessions_->add("s1", facts());
  sessions_->vanish_before_channel("s1");
  EXPECT_EQ(refuse("s1", "/srv").message, "\"sessão\" não foi encontrado.");
  // Without a registry every session is unknown.
  WorkspaceTrustStore bare(dir_ / "other.json", std::nullopt, {});
  EXPECT_EQ(resolve_error(bare, Place::ssh_session("s1", "/srv")).kind, AppErrorKind::NotFound);
}

TEST_F(SshIdentity, RealpathFailuresAreMappedByStatus) {
  auto& session = sessions_->add("s1", facts());
  struct Case {
    std::optional<std::uint32_t> status;
    AppErrorKind kind;
    std::string message;
    std::optional<std::string> suggestion;
  };
  const std::vector<Case> cases = {
      {2, AppErrorKind::RemoteDirNotFound, "O diretório inicial \"~/app\" não existe ou não pôde ser acessado.",
       "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil."},
      {3, AppErrorKind::PermissionDenied, "Permissão negada ao acessar \"~/app\".",
       "Verifique se o usuário conectado tem permissão de acesso a este caminho."},
      {4, AppErrorKind::Internal, "Ocorreu um erro inesperado.",
       "Tente novamente. Se o problema persistir, consulte o log local."},
      {std::nullopt, AppErrorKind::Internal, "Ocorreu um erro inesperado.",
       "Tente novamente. Se o problema persistir, consulte o log local."},
  };
  for (const Case& c : cases) {
    session.channel->realpath_failures.insert_or_assign("~/app", SftpRequestFailure(c.status, "falhou"));
    log::Capture capture;
    const AppError error = refuse("s1", "~/app");
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.suggestion, c.suggestion);
    ASSERT_EQ(capture.with_message("erro ao resolver workspace SSH").size(), 1u);
    EXPECT_EQ(*capture.with_message("erro ao resolver workspace SSH")[0].field("path"), "~/app");
  }
  EXPECT_EQ(store_.ssh_identity_cache().size(), 0u);
}

TEST_F(SshIdentity, ServerAnswerIsCheckedAndNormalised) {
  auto& session = sessions_->add("s1", facts());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/srv/app/", "/srv/app"}, {"/srv/app///", "/srv/app"}, {"/", "/"}, {"//", "/"},
      {"srv/app", std::nullopt},  {"", std::nullopt},          {std::string("/srv\0", 5), std::nullopt}};
  int n = 0;
  for (const auto& [answer, canonical] : cases) {
    const std::string asked = "dir" + std::to_string(n++);
    session.channel->realpath_answers[asked] = answer;
    if (canonical) {
      EXPECT_EQ(resolve("s1", asked).canonical_path, *canonical) << answer;
    } else {
      const AppError error = refuse("s1", asked);
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, "O servidor SSH retornou um caminho canônico inválido.");
    }
  }
  EXPECT_EQ(resolve("s1", "dir2").display_name, "deploy@srv:22/");
}

TEST_F(SshIdentity, OnlyADirectoryIsAWorkspace) {
  auto& session = sessions_->add("s1", facts());
  const std::vector<std::pair<std::optional<std::uint32_t>, bool>> cases = {
      {040755, true}, {040000, true}, {0100644, false}, {std::nullopt, false},
      // Sockets and block devices carry the directory bit too.
      {0140755, false}, {060660, false}, {0120777, false}};
  int n = 0;
  for (const auto& [mode, folder] : cases) {
    const std::string path = "/m" + std::to_string(n++);
    session.channel->modes[path] = mode;
    SCOPED_TRACE(mode ? *mode : 0u);
    if (folder) {
      EXPECT_NO_THROW(resolve("s1", path));
      continue;
    }
    const AppError error = refuse("s1", path);
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "O workspace SSH precisa ser uma pasta.");
  }
}

TEST_F(SshIdentity, StatFailureIsInternal) {
  auto& session = sessions_->add("s1", facts());
  session.channel->stat_failure = SftpRequestFailure(4, "sem resposta");
  log::Capture capture;
  EXPECT_EQ(refuse("s1", "/srv").kind, AppErrorKind::Internal);
  EXPECT_EQ(capture.with_message("erro sftp").size(), 1u);
}

TEST_F(SshIdentity, CacheSparesTheSftpRoundTripsPerSessionAndPathText) {
  auto& session = sessions_->add("s1", facts());
  const WorkspaceIdentity first = resolve("s1", "/srv/app");
  // Deleted in between: the first identity is still served.
  session.channel->realpath_failures.insert_or_assign("/srv/app", SftpRequestFailure(2, "gone"));
  EXPECT_EQ(resolve("s1", "/srv/app"), first);
  EXPECT_EQ(session.channel->realpath_calls, 1);
  EXPECT_EQ(session.channel->stat_calls, 1);
  // Another spelling misses the cache and resolves to the same workspace.
  EXPECT_EQ(resolve("s1", "/srv/app/").workspace_id, first.workspace_id);
  EXPECT_EQ(session.channel->realpath_calls, 2);
  // A closed session is refused before the cache is consulted.
  sessions_->remove("s1");
  EXPECT_EQ(refuse("s1", "/srv/app").kind, AppErrorKind::NotFound);
}

TEST_F(SshIdentity, TwoProfilesToOneServerShareTheWorkspace) {
  sessions_->add("s1", facts("p1"));
  sessions_->add("s2", facts("p2"));
  const WorkspaceIdentity a = resolve("s1", "/srv/app");
  const WorkspaceIdentity b = resolve("s2", "/srv/app");
  EXPECT_EQ(a.workspace_id, b.workspace_id);
  EXPECT_EQ(a.profile_id, "p1");
  EXPECT_EQ(b.profile_id, "p2");
}

TEST(SshIdentityCache, HoldsAtMost256EntriesAndReplacesByKey) {
  SshIdentityCache cache;
  for (int i = 0; i < 256; ++i) cache.store("s", "/p" + std::to_string(i), test::ssh_identity("/p"));
  EXPECT_EQ(cache.size(), 256u);
  cache.store("s", "/p7", test::ssh_identity("/replaced"));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.lookup("s", "/p7")->canonical_path, "/replaced");
  cache.store("s", "/new", test::ssh_identity("/new"));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.lookup("s", "/new"));
  int kept = 0;
  for (int i = 0; i < 256; ++i) kept += cache.lookup("s", "/p" + std::to_string(i)).has_value();
  EXPECT_EQ(kept, 255);
}

}  // namespace
}  // namespace qv
