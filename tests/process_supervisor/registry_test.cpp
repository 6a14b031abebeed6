// The process registry's caps and stops, and the launch description's
// checks, environment and remote command line.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/launch.h"
#include "process_supervisor/supervisor.h"

namespace qv {
namespace {

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion.has_value());
    return error.message;
  }
  return "(nenhum erro)";
}

TEST(DevProcessRegistry, CapsCountEveryEntryUntilItIsRemoved) {
  DevProcessRegistry registry(nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(registry.register_dev_process("A", CancellationToken()));
  EXPECT_EQ(message_of([&] { registry.register_dev_process("A", CancellationToken()); }),
            "O limite de processos de desenvolvimento deste workspace foi atingido.");
  // Keys differing only in case are different workspaces.
  registry.register_dev_process("a", CancellationToken());

  // A stopped process still counts until its owner removes it.
  EXPECT_TRUE(registry.stop_dev_process(ids[0]));
  EXPECT_EQ(message_of([&] { registry.register_dev_process("A", CancellationToken()); }),
            "O limite de processos de desenvolvimento deste workspace foi atingido.");
  registry.forget_dev_process(ids[0]);
  ids[0] = registry.register_dev_process("A", CancellationToken());

  for (int i = 0; i < 23; ++i) registry.register_dev_process("W" + std::to_string(i % 3), CancellationToken());
  ASSERT_EQ(registry.size(), 32u);
  // Both caps reached: the global one is reported.
  EXPECT_EQ(message_of([&] { registry.register_dev_process("A", CancellationToken()); }),
            "O limite global de processos de desenvolvimento foi atingido.");
  EXPECT_EQ(message_of([&] { registry.register_dev_process("fresh", CancellationToken()); }),
            "O limite global de processos de desenvolvimento foi atingido.");
}

TEST(DevProcessRegistry, StopsCancelWithoutRemoving) {
  DevProcessRegistry registry(nullptr);
  const CancellationToken first;
  const CancellationToken second;
  const CancellationToken other;
  const std::string id = registry.register_dev_process("ws", first);
  registry.register_dev_process("ws", second);
  registry.register_dev_process("elsewhere", other);

  EXPECT_EQ(registry.stop_workspace_dev_processes("ws"), 2u);
  EXPECT_EQ(registry.stop_workspace_dev_processes("ws"), 2u);
  EXPECT_EQ(registry.stop_workspace_dev_processes("none"), 0u);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_TRUE(registry.stop_dev_process(id));
  EXPECT_TRUE(registry.stop_dev_process(id));
  EXPECT_EQ(registry.size(), 3u);

  // Forgetting frees the slot and leaves the token alone.
  const CancellationToken kept;
  const std::string forgotten = registry.register_dev_process("ws", kept);
  registry.forget_dev_process(forgotten);
  EXPECT_FALSE(registry.stop_dev_process(forgotten));
  EXPECT_FALSE(kept.is_cancelled());
}

TEST(DevProcessSpecCheck, LimitsAndForbiddenCharacters) {
  const std::string executable = "O executável do processo de desenvolvimento é inválido.";
  const std::string cwd = "O diretório de trabalho do processo é inválido.";
  const std::string args = "Os argumentos do processo de desenvolvimento excedem os limites permitidos.";
  struct Spec {
    PlaceCommand command;
    std::string cwd;
  };
  const auto spec = [](std::string exe, std::string dir, std::vector<std::string> argv) {
    return Spec{PlaceCommand{std::move(exe), std::move(argv), "", std::nullopt}, std::move(dir)};
  };
  const struct {
    const char* name;
    Spec spec;
    std::string message;
  } cases[] = {
      {"blank executable", spec(" \t\u00a0", "/w", {}), executable},
      {"executable of 513 bytes", spec(std::string(513, 'e'), "/w", {}), executable},
      {"executable with a line feed", spec("php\n", "/w", {}), executable},
      {"executable with NUL", spec(std::string("ph\0p", 4), "/w", {}), executable},
      {"bad executable wins over bad folder", spec("", "", {}), executable},
      {"cwd of 4097 bytes", spec("php", std::string(4097, 'c'), {}), cwd},
      {"cwd with a carriage return", spec("php", "/w\r", {}), cwd},
      {"65 arguments", spec("php", "/w", std::vector<std::string>(65, "x")), args},
      {"argument of 8193 bytes", spec("php", "/w", {std::string(8193, 'a')}), args},
      {"argument with a line feed", spec("php", "/w", {"a\nb"}), args},
      {"within every limit", spec(std::string(512, 'e'), std::string(4096, 'c'),
                                  std::vector<std::string>(64, std::string(8192, 'a'))),
       "(nenhum erro)"},
      {"empty arguments are fine", spec("php", "/w", {"", ""}), "(nenhum erro)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { validate_dev_process_command(c.spec.command, c.spec.cwd); }), c.message) << c.name;
  }
}

TEST(DevProcessSpecCheck, OnlyAllowListedVariablesReachTheChild) {
  const std::map<std::string, std::string> environment{
      {"Path", "/bin"}, {"home", "/h"},          {"TEMP", "/t"}, {"TMPDIR", "/u"},
      {"SECRET_TOKEN", "x"}, {"LD_PRELOAD", "evil.so"}, {"LANG", "C"}, {"TMPDIRS", "/v"}};
  const std::map<std::string, std::string> expected{
      {"Path", "/bin"}, {"home", "/h"}, {"TEMP", "/t"}, {"TMPDIR", "/u"}, {"LANG", "C"}};
  EXPECT_EQ(filter_dev_process_env(environment), expected);
}

TEST(DevProcessSpecCheck, ExitSignalTexts) {
  EXPECT_EQ(ssh_exit_signal_message("TERM"), "O processo SSH encerrou por sinal TERM.");
  EXPECT_EQ(ssh_exit_signal_message("KILL"), "O processo SSH encerrou por sinal KILL.");
  EXPECT_EQ(ssh_exit_signal_message("WINCH"), "O processo SSH encerrou por sinal Custom(\"WINCH\").");
  EXPECT_EQ(ssh_exit_signal_message("a\"b\\c"), "O processo SSH encerrou por sinal Custom(\"a\\\"b\\\\c\").");
}

}  // namespace
}  // namespace qv
