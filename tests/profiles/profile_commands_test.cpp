// The profile commands through the dispatcher: records, their secrets in the
// credential store, and what a failure leaves behind.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "profiles/profile_store.h"
#include "profiles_fixture.h"
#include "saved_commands/saved_command_store.h"

namespace qv {
namespace {

using test::database_input;
using test::s3_input;
using test::ssh_input;

class ProfileCommands : public test::ProfilesFixture {
 protected:
  Json create(Json input) { return ok("create_profile", Json{{"input", std::move(input)}}); }
  Json update(const std::string& id, Json input) { return call_update(id, std::move(input), true); }
  Json call_update(const std::string& id, Json input, bool expect_ok) {
    Json args{{"id", id}, {"input", std::move(input)}};
    return expect_ok ? ok("update_profile", std::move(args)) : rejected("update_profile", std::move(args));
  }
  std::string id_of(const Json& profile) { return profile["id"]; }
};

TEST_F(ProfileCommands, CreateWritesTheRecordAndEachSecretUnderItsKind) {
  Json ssh = ssh_input();
  ssh["passphrase"] = "frase-da-chave";
  const Json ssh_profile = create(ssh);
  const Json db_profile = create(database_input());
  Json s3 = s3_input();
  s3["password"] = "senha-em-s3";
  const Json s3_profile = create(s3);

  EXPECT_EQ(ssh_profile["name"], "Servidor");
  EXPECT_EQ(ssh_profile["hasPassphrase"], true);
  EXPECT_EQ(db_profile["hasPassphrase"], false);
  EXPECT_EQ(secret(id_of(ssh_profile), ProfileSecretKind::Password), "senha-ssh");
  EXPECT_EQ(secret(id_of(ssh_profile), ProfileSecretKind::Passphrase), "frase-da-chave");
  EXPECT_EQ(secret(id_of(db_profile), ProfileSecretKind::DatabasePassword), "senha-banco");
  EXPECT_FALSE(secret(id_of(db_profile), ProfileSecretKind::Password));
  EXPECT_EQ(secret(id_of(s3_profile), ProfileSecretKind::Password), "senha-em-s3");
  EXPECT_EQ(secret(id_of(s3_profile), ProfileSecretKind::AwsSecretKey), "chave-secreta-s3");
  EXPECT_EQ(ssh_profile.size(), 28u);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Banco", "Bucket", "Servidor"}));
}

TEST_F(ProfileCommands, CreateRequiresTheSecretItsKindNeeds) {
  struct Case {
    const char* what;
    Json input;
    std::string failure;
  };
  Json ssh_no_method = ssh_input();
  ssh_no_method.erase("authMethod");
  ssh_no_method["password"] = "";
  Json ssh_key = ssh_input();
  ssh_key["authMethod"] = "private_key";
  ssh_key["privateKeyPath"] = "/home/u/.ssh/id_ed25519";
  ssh_key.erase("password");
  Json ssh_password = ssh_input();
  ssh_password.erase("password");
  Json s3 = s3_input();
  s3.erase("secretAccessKey");
  Json db = database_input();
  db.erase("password");
  const std::vector<Case> cases = {
      {"password method without password", ssh_password, "Informe a senha de acesso."},
      {"no method and an empty password", ssh_no_method, "Informe a senha de acesso."},
      {"s3 without its key", s3, "Informe o Secret Access Key."},
      {"private key needs no password", ssh_key, ""},
      {"database needs no password", db, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::Answer answer = call("create_profile", Json{{"input", c.input}});
    if (c.failure.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value.dump();
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.value["kind"], "validation");
      EXPECT_EQ(answer.value["message"], c.failure);
      EXPECT_TRUE(answer.value["suggestion"].is_null());
    }
  }
  EXPECT_EQ(ok("list_profiles").size(), 2u);
  EXPECT_EQ(credentials_->size(), 0u);
}

TEST_F(ProfileCommands, InvalidArgumentsAreRejectedBeforeTheBody) {
  Json input = ssh_input();
  input["kind"] = "Ssh";
  EXPECT_EQ(rejected("create_profile", Json{{"input", input}}),
            "invalid args `input` for command `create_profile`: unknown variant `Ssh`, expected one of `ssh`, `s3`, "
            "`database`");
  EXPECT_EQ(rejected("update_profile", Json{{"input", ssh_input()}}),
            "invalid args `id` for command `update_profile`: command update_profile missing required key id");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles.json"));
}

TEST_F(ProfileCommands, ImportAcceptsMissingSecretsAndJumpHostsButNotLoops) {
  Json s3 = s3_input();
  s3.erase("secretAccessKey");
  const Json imported = ok("import_profile", Json{{"input", s3}, {"folderId", "pasta-x"}});
  EXPECT_EQ(imported["folderId"], "pasta-x");
  EXPECT_GE(imported["updatedAt"].get<std::string>(), imported["createdAt"].get<std::string>());
  EXPECT_FALSE(secret(id_of(imported), ProfileSecretKind::AwsSecretKey));

  Json jump = ssh_input("salto");
  jump["sshProxyProfileId"] = "ainda-nao-existe";
  const Json without_folder = ok("import_profile", Json{{"input", jump}, {"folderId", nullptr}});
  EXPECT_TRUE(without_folder["folderId"].is_null());
  EXPECT_EQ(secret(id_of(without_folder), ProfileSecretKind::Password), "senha-ssh");

  // Two stored profiles that name each other: importing one that jumps
  // through them is refused, and so is creating it.
  const std::string a = id_of(create(ssh_input("a")));
  Json b_input = ssh_input("b");
  b_input["sshProxyProfileId"] = a;
  const std::string b = id_of(create(b_input));
  auto& store = *app_.state->get<ProfileStore>();
  ProfileInput a_again;
  a_again.name = "a";
  a_again.ssh_proxy_profile_id = b;
  store.update_profile_record(a, a_again, false);  // the loop a file edited by hand could hold
  Json looping = ssh_input("c");
  looping["sshProxyProfileId"] = b;
  EXPECT_EQ(rejected("import_profile", Json{{"input", looping}})["message"],
            "O ProxyJump não pode formar um ciclo entre perfis SSH.");
  EXPECT_EQ(rejected("create_profile", Json{{"input", looping}})["message"],
            "O ProxyJump não pode formar um ciclo entre perfis SSH.");
}

TEST_F(ProfileCommands, UpdateKeepsOrRequiresSecretsByWhatWasStored) {
  const std::string s3 = id_of(create(s3_input()));
  Json s3_again = s3_input("Bucket 2");
  s3_again["secretAccessKey"] = "";
  EXPECT_EQ(update(s3, s3_again)["name"], "Bucket 2");
  EXPECT_EQ(secret(s3, ProfileSecretKind::AwsSecretKey), "chave-secreta-s3");

  const std::string ssh = id_of(create(ssh_input()));
  Json to_s3 = s3_input();
  to_s3.erase("secretAccessKey");
  EXPECT_EQ(call_update(ssh, to_s3, false)["message"], "Informe o Secret Access Key.");

  Json same = ssh_input("Servidor renomeado");
  same.erase("password");
  EXPECT_EQ(update(ssh, same)["name"], "Servidor renomeado");
  EXPECT_EQ(secret(ssh, ProfileSecretKind::Password), "senha-ssh");

  Json key = ssh_input();
  key["authMethod"] = "private_key";
  key["privateKeyPath"] = "/k";
  key["passphrase"] = "frase";
  key.erase("password");
  const std::string key_profile = id_of(create(key));
  Json back_to_password = ssh_input();
  back_to_password.erase("password");
  EXPECT_EQ(call_update(key_profile, back_to_password, false)["message"], "Informe a senha de acesso.");

  Json self = ssh_input();
  self["sshProxyProfileId"] = ssh;
  EXPECT_EQ(call_update(ssh, self, false)["message"], "Um perfil SSH não pode usar a si mesmo como ProxyJump.");
  EXPECT_EQ(call_update("nenhum", ssh_input(), false)["message"], "\"perfil\" não foi encontrado.");
}

TEST_F(ProfileCommands, UpdateDeletesTheSecretsTheProfileNoLongerUses) {
  Json key = ssh_input();
  key["authMethod"] = "private_key";
  key["privateKeyPath"] = "/k";
  key["passphrase"] = "frase";
  const std::string id = id_of(create(key));
  ASSERT_EQ(secret(id, ProfileSecretKind::Password), "senha-ssh");  // not required, but stored when given

  // private_key drops the password; an absent passphrase keeps the key's.
  key.erase("passphrase");
  key.erase("password");
  EXPECT_EQ(update(id, key)["hasPassphrase"], true);
  EXPECT_FALSE(secret(id, ProfileSecretKind::Password));
  EXPECT_EQ(secret(id, ProfileSecretKind::Passphrase), "frase");

  // An emptied passphrase is gone from the record and from the store.
  key["passphrase"] = "";
  EXPECT_EQ(update(id, key)["hasPassphrase"], false);
  EXPECT_FALSE(secret(id, ProfileSecretKind::Passphrase));

  key["passphrase"] = "nova frase";
  key["password"] = "nova senha";
  update(id, key);
  Json agent = ssh_input();
  agent["authMethod"] = "ssh_agent";
  agent.erase("password");
  update(id, agent);
  EXPECT_FALSE(secret(id, ProfileSecretKind::Password));
  EXPECT_FALSE(secret(id, ProfileSecretKind::Passphrase));

  const std::string db = id_of(create(database_input()));
  set_profile_secret(*credentials_, db, ProfileSecretKind::Password, SecretString("senha antiga"));
  update(db, database_input("Banco", "sqlite"));
  EXPECT_FALSE(secret(db, ProfileSecretKind::DatabasePassword));
  EXPECT_FALSE(secret(db, ProfileSecretKind::Password));
}

TEST_F(ProfileCommands, DatabaseConnectionsAreReleasedBeforeChangesAndDeletes) {
  std::vector<std::string> released;
  std::mutex mutex;
  app_.state->get<ProfileStore>()->set_connection_release([&](const std::string& id) {
    std::lock_guard lock(mutex);
    released.push_back(id);
  });
  const std::string db = id_of(create(database_input()));
  const std::string ssh = id_of(create(ssh_input()));
  update(db, database_input("Banco 2"));
  update(ssh, ssh_input("Servidor 2"));
  EXPECT_EQ(released, (std::vector<std::string>{db}));
  EXPECT_EQ(rejected("delete_profile", Json{{"id", "nenhum"}})["message"], "\"perfil\" não foi encontrado.");
  ok("delete_profile", Json{{"id", ssh}});
  EXPECT_EQ(released, (std::vector<std::string>{db, "nenhum", ssh}));
}

TEST_F(ProfileCommands, DuplicateCopiesTheRecordAndItsSecrets) {
  Json ssh = ssh_input("Prod");
  ssh["passphrase"] = "frase";
  const std::string source = id_of(create(ssh));
  const Json copy = ok("duplicate_profile", Json{{"id", source}});
  EXPECT_EQ(copy["name"], "Prod (cópia)");
  EXPECT_EQ(copy["hasPassphrase"], true);
  EXPECT_EQ(secret(id_of(copy), ProfileSecretKind::Password), "senha-ssh");
  EXPECT_EQ(secret(id_of(copy), ProfileSecretKind::Passphrase), "frase");
  EXPECT_FALSE(secret(id_of(copy), ProfileSecretKind::AwsSecretKey));
  EXPECT_EQ(secret(source, ProfileSecretKind::Password), "senha-ssh");
  EXPECT_EQ(rejected("duplicate_profile", Json{{"id", "nenhum"}})["kind"], "not_found");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Prod", "Prod (cópia)"}));
}

TEST_F(ProfileCommands, MoveStoresTheFolderAsSent) {
  const std::string id = id_of(create(ssh_input()));
  EXPECT_EQ(ok("move_profile_to_folder", Json{{"id", id}, {"folderId", "f1"}})["folderId"], "f1");
  EXPECT_TRUE(ok("move_profile_to_folder", Json{{"id", id}})["folderId"].is_null());
  EXPECT_EQ(rejected("move_profile_to_folder", Json{{"id", "x"}, {"folderId", nullptr}})["kind"], "not_found");
}

TEST_F(ProfileCommands, DeleteTakesSecretsAndSavedCommandsAlong) {
  Json ssh = ssh_input();
  ssh["passphrase"] = "frase";
  const std::string id = id_of(create(ssh));
  const std::string other = id_of(create(ssh_input("Outro")));
  ok("create_saved_command", Json{{"profileId", id}, {"label", "l"}, {"command", "ls"}});
  ok("create_saved_command", Json{{"profileId", other}, {"label", "l"}, {"command", "pwd"}});
  EXPECT_TRUE(ok("delete_profile", Json{{"id", id}}).is_null());
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Outro"}));
  for (const ProfileSecretKind kind : kProfileSecretKinds) EXPECT_FALSE(secret(id, kind));
  EXPECT_EQ(secret(other, ProfileSecretKind::Password), "senha-ssh");
  EXPECT_TRUE(ok("list_saved_commands", Json{{"profileId", id}}).empty());
  EXPECT_EQ(ok("list_saved_commands", Json{{"profileId", other}}).size(), 1u);
}

// A failing credential store leaves no half-made change behind.
using Op = test::FaultyCredentialStore::Op;

TEST_F(ProfileCommands, CreateThatCannotStoreItsSecretsLeavesNothing) {
  credentials_->fails = [](Op op, std::string_view account) {
    return op == Op::Write && account.ends_with(":passphrase");
  };
  Json ssh = ssh_input();
  ssh["passphrase"] = "frase";
  const Json error = rejected("create_profile", Json{{"input", ssh}});
  EXPECT_EQ(error["kind"], "credential_store");
  EXPECT_EQ(error["message"], "Não foi possível acessar as credenciais no Gerenciador de Credenciais do Windows.");
  EXPECT_TRUE(ok("list_profiles").empty());
  EXPECT_EQ(file("profiles.json"), "[]");
  EXPECT_EQ(credentials_->size(), 0u);  // the password written first was taken back

  Json s3 = s3_input();
  s3["passphrase"] = "frase";
  EXPECT_EQ(rejected("import_profile", Json{{"input", s3}, {"folderId", "f"}})["kind"], "credential_store");
  EXPECT_TRUE(ok("list_profiles").empty());
  EXPECT_EQ(credentials_->size(), 0u);
}

TEST_F(ProfileCommands, DuplicateThatCannotCopyTheSecretsAddsNoCopy) {
  Json ssh = ssh_input("Prod");
  ssh["passphrase"] = "frase";
  const std::string source = id_of(create(ssh));
  credentials_->fails = [&](Op op, std::string_view account) {
    return op == Op::Write && account.ends_with(":passphrase") && !account.starts_with(source);
  };
  EXPECT_EQ(rejected("duplicate_profile", Json{{"id", source}})["kind"], "credential_store");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Prod"}));
  EXPECT_EQ(credentials_->size(), 2u);  // the source's own two secrets
}

TEST_F(ProfileCommands, UpdateThatCannotStoreItsSecretsRestoresTheProfile) {
  Json key = ssh_input();
  key["authMethod"] = "private_key";
  key["privateKeyPath"] = "/k";
  key["passphrase"] = "frase antiga";
  const Json before = create(key);
  const std::string id = id_of(before);

  // The new password is written, then the passphrase fails.
  credentials_->fails = [](Op op, std::string_view account) {
    return op == Op::Write && account.ends_with(":passphrase");
  };
  Json changed = ssh_input("Renomeado");
  changed["password"] = "senha nova";
  changed["passphrase"] = "frase nova";
  EXPECT_EQ(call_update(id, changed, false)["kind"], "credential_store");
  credentials_->fails = nullptr;
  const Json after = ok("list_profiles")[0];
  EXPECT_EQ(after, before);
  EXPECT_EQ(secret(id, ProfileSecretKind::Password), "senha-ssh");
  EXPECT_EQ(secret(id, ProfileSecretKind::Passphrase), "frase antiga");
  EXPECT_NE(file("profiles.json").find("\"name\": \"Servidor\""), std::string::npos);
}

TEST_F(ProfileCommands, DeleteThatCannotRemoveEverySecretKeepsTheProfileWhole) {
  Json ssh = ssh_input();
  ssh["passphrase"] = "frase";
  const std::string id = id_of(create(ssh));
  ok("create_saved_command", Json{{"profileId", id}, {"label", "l"}, {"command", "ls"}});
  credentials_->fails = [](Op op, std::string_view account) {
    return op == Op::Remove && account.ends_with(":aws_secret_key");
  };
  EXPECT_EQ(rejected("delete_profile", Json{{"id", id}})["kind"], "credential_store");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Servidor"}));
  EXPECT_EQ(secret(id, ProfileSecretKind::Password), "senha-ssh");
  EXPECT_EQ(secret(id, ProfileSecretKind::Passphrase), "frase");
  EXPECT_EQ(ok("list_saved_commands", Json{{"profileId", id}}).size(), 1u);

  credentials_->fails = nullptr;
  ok("delete_profile", Json{{"id", id}});
  EXPECT_EQ(credentials_->size(), 0u);
}

}  // namespace
}  // namespace qv
