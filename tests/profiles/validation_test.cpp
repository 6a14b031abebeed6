// The input rules of a profile, the jump-host rule and the marker colour.
#include <gtest/gtest.h>

#include <functional>

#include "errors/app_error.h"
#include "marker_color/marker_color.h"
#include "profiles/profile_store.h"
#include "profiles/validation.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// The message of the rule that fails, or "" when the check passes.
std::string failure_of(const std::function<void()>& check) {
  try {
    check();
    return "";
  } catch (const AppError& error) {
    return error.message;
  }
}

ProfileInput ssh() {
  ProfileInput in;
  in.name = "n";
  in.kind = ProfileKind::Ssh;
  in.host = "h";
  in.port = 22;
  in.username = "u";
  return in;
}

ProfileInput s3() {
  ProfileInput in;
  in.name = "n";
  in.kind = ProfileKind::S3;
  in.bucket = "b";
  in.region = "r";
  in.access_key_id = "k";
  return in;
}

ProfileInput database(DbEngine engine) {
  ProfileInput in;
  in.name = "n";
  in.kind = ProfileKind::Database;
  in.db_engine = engine;
  in.host = "h";
  in.port = 5432;
  in.username = "u";
  return in;
}

template <class F>
ProfileInput changed(ProfileInput in, F change) {
  change(in);
  return in;
}

TEST(ProfileValidation, RulesRunInOrderAndReportTheFirstFailure) {
  test::TempDir dir;
  const std::string ca_file = (dir / "ca.pem").string();
  test::write_file(ca_file, "certificado");
  const std::string ca_folder = dir.path().string();
  const std::string nothing = (dir / "nada.pem").string();

  struct Case {
    const char* what;
    ProfileInput input;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"blank name beats everything", changed(ProfileInput{}, [](auto& i) { i.name = " \u3000 "; }),
       "Informe um nome para a conexão."},
      {"colour before the kind's rules", changed(ssh(), [](auto& i) { i.host.reset(); i.color = "#12"; }),
       "O marcador precisa ser uma cor hexadecimal no formato #RRGGBB."},
      {"ssh complete", ssh(), ""},
      {"ssh blank host", changed(ssh(), [](auto& i) { i.host = "  "; }), "Informe o host ou endereço do servidor."},
      {"ssh no port", changed(ssh(), [](auto& i) { i.port.reset(); }), "A porta deve estar entre 1 e 65535."},
      {"ssh port 0", changed(ssh(), [](auto& i) { i.port = 0; }), "A porta deve estar entre 1 e 65535."},
      {"ssh port 65535", changed(ssh(), [](auto& i) { i.port = 65535; }), ""},
      {"ssh blank user", changed(ssh(), [](auto& i) { i.username.reset(); }), "Informe o usuário de acesso."},
      {"ssh key without path",
       changed(ssh(), [](auto& i) { i.auth_method = AuthMethod::PrivateKey; i.private_key_path = " "; }),
       "Informe o caminho do arquivo de chave privada."},
      {"ssh agent without path", changed(ssh(), [](auto& i) { i.auth_method = AuthMethod::SshAgent; }), ""},
      {"ssh password without path", changed(ssh(), [](auto& i) { i.auth_method = AuthMethod::Password; }), ""},
      {"keep-alive without interval", changed(ssh(), [](auto& i) { i.keep_alive = true; }),
       "O intervalo de keepalive deve ser maior que zero."},
      {"no keep-alive, no interval", changed(ssh(), [](auto& i) { i.keep_alive = false; }), ""},
      {"s3 complete, other kinds' fields untested", changed(s3(), [](auto& i) { i.host = " "; i.port = 0; }), ""},
      {"s3 blank bucket", changed(s3(), [](auto& i) { i.bucket.reset(); }), "Informe o nome do bucket S3."},
      {"s3 blank region", changed(s3(), [](auto& i) { i.region = ""; }), "Informe a região da AWS."},
      {"s3 blank key id", changed(s3(), [](auto& i) { i.access_key_id = "\t"; }), "Informe o Access Key ID."},
      {"database without engine", changed(database(DbEngine::Postgres), [](auto& i) { i.db_engine.reset(); }),
       "Escolha a engine do banco de dados."},
      {"sqlite without file", database(DbEngine::Sqlite), "Informe o caminho do arquivo do banco SQLite."},
      {"sqlite needs only its file",
       changed(database(DbEngine::Sqlite),
               [&](auto& i) {
                 i.host.reset();
                 i.port.reset();
                 i.database = nothing;
                 i.db_tls_mode = DbTlsMode::VerifyFull;
               }),
       ""},
      {"postgres blank host", changed(database(DbEngine::Postgres), [](auto& i) { i.host.reset(); }),
       "Informe o host ou endereço do servidor de banco."},
      {"mysql port 0", changed(database(DbEngine::Mysql), [](auto& i) { i.port = 0; }),
       "A porta deve estar entre 1 e 65535."},
      {"postgres blank user", changed(database(DbEngine::Postgres), [](auto& i) { i.username = " "; }),
       "Informe o usuário do banco."},
      {"verify_ca without CA", changed(database(DbEngine::Postgres), [](auto& i) { i.db_tls_mode = DbTlsMode::VerifyCa; }),
       "Informe o arquivo da autoridade certificadora (CA) para este modo TLS."},
      {"verify_full with a folder as CA",
       changed(database(DbEngine::Postgres),
               [&](auto& i) {
                 i.db_tls_mode = DbTlsMode::VerifyFull;
                 i.db_ca_certificate_path = ca_folder;
               }),
       "O arquivo da autoridade certificadora (CA) não existe ou não pode ser acessado."},
      {"verify_full with a missing CA",
       changed(database(DbEngine::Mysql),
               [&](auto& i) {
                 i.db_tls_mode = DbTlsMode::VerifyFull;
                 i.db_ca_certificate_path = nothing;
               }),
       "O arquivo da autoridade certificadora (CA) não existe ou não pode ser acessado."},
      {"verify_ca with a CA file, blanks around it",
       changed(database(DbEngine::Postgres),
               [&](auto& i) {
                 i.db_tls_mode = DbTlsMode::VerifyCa;
                 i.db_ca_certificate_path = "  " + ca_file + " ";
               }),
       ""},
      {"require does not look at the CA",
       changed(database(DbEngine::Postgres),
               [&](auto& i) {
                 i.db_tls_mode = DbTlsMode::Require;
                 i.db_ca_certificate_path = nothing;
               }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of([&] { validate_profile_input(c.input); }), c.failure);
  }
}

TEST(ProfileValidation, ProxyJumpNamesAnotherSshProfileWithoutLoops) {
  test::TempDir dir;
  auto store = load_profiles(dir.path(), std::make_shared<InMemoryCredentialStore>());
  const Profile b = store->new_profile_record(ssh(), false);
  const Profile a = store->new_profile_record(changed(ssh(), [&](auto& i) { i.ssh_proxy_profile_id = b.id; }), false);
  const Profile db = store->new_profile_record(database(DbEngine::Postgres), false);
  // A loop left by a hand-edited file: c -> d -> c.
  const Profile c = store->new_profile_record(ssh(), false);
  const Profile d = store->new_profile_record(changed(ssh(), [&](auto& i) { i.ssh_proxy_profile_id = c.id; }), false);
  store->update_profile_record(c.id, changed(ssh(), [&](auto& i) { i.ssh_proxy_profile_id = d.id; }), false);

  const auto via = [](ProfileInput in, const std::string& proxy) {
    in.ssh_proxy_profile_id = proxy;
    return in;
  };
  const std::string cycle = "O ProxyJump não pode formar um ciclo entre perfis SSH.";
  struct Case {
    const char* what;
    std::optional<std::string> own_id;
    ProfileInput input;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no jump host", std::nullopt, via(ssh(), "   "), ""},
      {"s3 with a jump host", std::nullopt, via(s3(), b.id), "ProxyJump só pode ser configurado em perfis SSH."},
      {"itself", b.id, via(ssh(), " " + b.id + " "), "Um perfil SSH não pode usar a si mesmo como ProxyJump."},
      {"missing", std::nullopt, via(ssh(), "nenhum"), "\"perfil\" não foi encontrado."},
      {"a database profile", std::nullopt, via(ssh(), db.id), "O ProxyJump precisa apontar para outro perfil SSH."},
      {"a chain", std::nullopt, via(ssh(), a.id), ""},
      {"a chain back to the edited profile", b.id, via(ssh(), a.id), cycle},
      {"a chain that loops", std::nullopt, via(ssh(), c.id), cycle},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::optional<std::string_view> own = k.own_id ? std::optional<std::string_view>(*k.own_id) : std::nullopt;
    EXPECT_EQ(failure_of([&] { validate_proxy_jump(*store, own, k.input); }), k.failure);
  }
  // Imports accept a jump host that does not exist, but not a loop.
  EXPECT_EQ(failure_of([&] { reject_proxy_jump_cycle(*store, std::nullopt, via(ssh(), "nenhum")); }), "");
  EXPECT_EQ(failure_of([&] { reject_proxy_jump_cycle(*store, std::nullopt, via(ssh(), a.id)); }), "");
  EXPECT_EQ(failure_of([&] { reject_proxy_jump_cycle(*store, std::nullopt, via(ssh(), d.id)); }), cycle);
}

TEST(MarkerColor, IsTrimmedLowerCasedOrRefused) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> result;
    bool refused;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false}, {"   ", std::nullopt, false},   {" #A1b2C3\n", "#a1b2c3", false},
      {"#fff", std::nullopt, true},        {"#ffffffff", std::nullopt, true}, {"ffffff", std::nullopt, true},
      {"#RRGGBB", std::nullopt, true},     {"#ééé", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.value_or("<none>"));
    if (c.refused) {
      EXPECT_EQ(failure_of([&] { validate_marker_color(c.input); }),
                "O marcador precisa ser uma cor hexadecimal no formato #RRGGBB.");
    } else {
      EXPECT_EQ(validate_marker_color(c.input), c.result);
    }
  }
}

}  // namespace
}  // namespace qv
