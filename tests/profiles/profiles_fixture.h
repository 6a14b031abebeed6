// The application on the fake host with the profile, folder and saved-command
// commands, over a credential store in memory that can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/profiles/profile_commands.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "profiles/startup_settle.h"
#include "shell/shell_fixture.h"
#include "support/faulty_credential_store.h"

namespace qv::test {

class ProfilesFixture : public ShellFixture {
 protected:
  ProfilesFixture() : ShellFixture(commands()) {
    make_startup_closures_due();
    setup({.credentials = [store = credentials_] { return store; }});
  }
  ~ProfilesFixture() override {
    settle_main_loop();
  }

  static CommandTable commands() {
    CommandTable table;
    register_profiles_commands(table);
    return table;
  }

  Json ok(const std::string& command, Json args = Json::object()) {
    Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }

  // The rejection of a call that must fail.
  Json rejected(const std::string& command, Json args = Json::object()) {
    Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  std::optional<std::string> secret(const std::string& profile_id, ProfileSecretKind kind) {
    const auto value = credentials_->read(profile_secret_entry(profile_id, kind));
    if (!value) return std::nullopt;
    return std::string(value->view());
  }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const Json& profile : ok("list_profiles")) names.push_back(profile["name"]);
    return names;
  }

  std::string file(std::string_view name) { return read_file(dir_ / name); }

  std::shared_ptr<FaultyCredentialStore> credentials_ = std::make_shared<FaultyCredentialStore>();
};

inline Json ssh_input(const std::string& name = "Servidor") {
  return Json{{"name", name}, {"kind", "ssh"}, {"host", "srv.example"}, {"port", 22},
              {"username", "deploy"}, {"authMethod", "password"}, {"password", "senha-ssh"}};
}

inline Json s3_input(const std::string& name = "Bucket") {
  return Json{{"name", name},          {"kind", "s3"},
              {"bucket", "dados"},     {"region", "sa-east-1"},
              {"accessKeyId", "AKIA"}, {"secretAccessKey", "chave-secreta-s3"}};
}

inline Json database_input(const std::string& name = "Banco", const std::string& engine = "postgres") {
  return Json{{"name", name},     {"kind", "database"}, {"dbEngine", engine},   {"host", "db.example"},
              {"port", 5432},     {"username", "app"},  {"database", "/tmp/x.db"}, {"password", "senha-banco"}};
}

}  // namespace qv::test
