#include "support/private_keyring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "credentials/secrets.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

bool on_path(const std::string& program) {
  ProcessSpec spec{.program = "/bin/sh", .args = {"-c", "command -v \"$0\" >/dev/null", program}};
  auto output = run_and_capture(spec, std::chrono::seconds(10));
  return output.ok() && output->exit_code == 0;
}

}  // namespace

std::string secret_tool_lookup(const std::string& account) {
  ProcessSpec spec{.program = "secret-tool",
                   .args = {"lookup", "service", std::string(kCredentialService), "account", account}};
  auto output = run_and_capture(spec, std::chrono::seconds(20));
  return output.ok() ? output->stdout_bytes : std::string("<secret-tool failed>");
}

void run_in_private_keyring(const std::string& program, int expected_tests) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(tool)) {
      if (running_in_ci()) FAIL() << "Secret Service missing: " << tool << " is not installed";
      GTEST_SKIP() << "Secret Service missing: " << tool << " is not installed (scripts/install-deps)";
    }
  }
  TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string script =
      "printf '%s' \"$QV_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
      " && exec \"$0\"";
  ProcessSpec spec{
      .program = "dbus-run-session",
      .args = {"--", "/bin/sh", "-c", script, program},
      .extra_env = {{"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", (home / "run").string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"QV_TEST_KEYRING_PASSWORD", "senha-do-chaveiro-de-teste"}},
      .merge_stderr = true,
  };
  auto output = run_and_capture(spec, std::chrono::seconds(120));
  ASSERT_TRUE(output.ok()) << output.error().io.text;
  EXPECT_EQ(output->exit_code, 0) << output->stdout_bytes;
  const std::string passed = "[  PASSED  ] " + std::to_string(expected_tests) + " test";
  EXPECT_NE(output->stdout_bytes.find(passed), std::string::npos) << output->stdout_bytes;
}

}  // namespace qv::test
