// The API client's commands through the dispatcher, on a real store in a
// temporary data folder over a credential store in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/api_import/api_import_commands.h"
#include "commands/apiclient/apiclient_commands.h"
#include "credentials/credential_store.h"
#include "json/write.h"
#include "profiles/startup_settle.h"
#include "shell/shell_fixture.h"

namespace qv::test {

class ApiCommandFixture : public ShellFixture {
 protected:
  ApiCommandFixture() : ShellFixture(commands()) {
    make_startup_closures_due();
    setup({.credentials = [store = credentials_] { return store; }});
  }
  ~ApiCommandFixture() override {
    settle_main_loop();
  }

  static CommandTable commands() {
    CommandTable table;
    register_apiclient_commands(table);
    register_api_import_commands(table);
    return table;
  }

  Json ok(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    Answer answer = call(command, std::move(args), window);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    // As the page reads it: what is written as text only on its way out
    // (a body's base64) is read back as that text.
    return json::expand_prewritten(std::move(answer.value));
  }
  Json rejected(const std::string& command, Json args = Json::object()) {
    Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  std::shared_ptr<InMemoryCredentialStore> credentials_ = std::make_shared<InMemoryCredentialStore>();
};

}  // namespace qv::test
