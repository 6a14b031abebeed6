#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <thread>

#include "errors/app_error.h"
#include "json/parse.h"
#include "keybindings/import_export.h"
#include "keybindings/store.h"
#include "logging/log.h"
#include "keybinding_entries.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using test::entry;
using test::kUser;

constexpr std::string_view kReadOnlySuggestion =
    "Preserve keybindings.json e restaure um backup compatível antes de alterar atalhos.";

AppError refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  return validation_error("");
}

class KeybindingStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "keybindings.json"; }
  std::shared_ptr<KeybindingStore> load() { return load_keybindings(dir_.path()); }
  void block_saves() { std::filesystem::create_directories(dir_ / "keybindings.json.tmp" / "x"); }

  test::TempDir dir_;
};

TEST_F(KeybindingStoreTest, WithoutAFileTheStoreStartsEmptyAndWritesOnTheFirstChange) {
  auto store = load();
  const KeybindingSnapshot empty = keybindings_snapshot(*store);
  EXPECT_EQ(empty, (KeybindingSnapshot{1, 0, std::nullopt, {}}));
  EXPECT_FALSE(std::filesystem::exists(file()));

  const KeybindingSnapshot after = keybindings_set(*store, 0, kUser, "editor.save", "shift+ctrl+K");
  EXPECT_EQ(after.revision, 1u);
  EXPECT_EQ(after.bindings, (std::vector{entry(kUser, "editor.save", "Ctrl+Shift+K")}));
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"bindings\": [\n    {\n      \"scope\": {\n"
            "        \"kind\": \"user\"\n      },\n      \"commandId\": \"editor.save\",\n"
            "      \"binding\": \"Ctrl+Shift+K\"\n    }\n  ]\n}");
}

TEST_F(KeybindingStoreTest, UnusableFilesStartTheStoreReadOnlyAndUntouched) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":2,"revision":5,"bindings":[{"scope":{"kind":"user"},"commandId":"a","binding":"F5"}]})",
       "O arquivo de atalhos usa schemaVersion 2, mas esta versão suporta até 1."},
      {R"({"schemaVersion":0,"revision":5,"bindings":[]})",
       "O arquivo de atalhos usa schemaVersion 0, mas esta versão suporta até 1."},
      {"{not json", "O arquivo de atalhos não pôde ser carregado com segurança: O arquivo \"" + file().string() +
                        "\" está danificado e não há cópia de segurança válida para recuperá-lo (key must be a string "
                        "at line 1 column 2)."},
  };
  for (const auto& [content, reason] : cases) {
    test::write_file(file(), content);
    log::Capture capture;
    auto store = load();
    EXPECT_EQ(keybindings_snapshot(*store), (KeybindingSnapshot{1, 0, reason, {}}));
    const auto logged = capture.with_message("keybindings iniciadas em modo somente leitura");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(*logged[0].field("path"), file().string());
    EXPECT_EQ(*logged[0].field("reason"), reason);

    // The read-only refusal comes before every other check.
    const std::vector<std::function<void()>> changes = {
        [&] { keybindings_set(*store, 99, KeybindingScope::workspace(" "), "BAD", "Cmd+K"); },
        [&] { keybindings_reset(*store, 0, kUser, "a"); },
        [&] { keybindings_reset_scope(*store, 0, kUser); },
        [&] { keybindings_import(*store, 0, "garbage", KeybindingImportMode::Merge); },
    };
    for (const auto& change : changes) {
      const AppError error = refusal(change);
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, reason);
      EXPECT_EQ(error.suggestion, kReadOnlySuggestion);
    }
    EXPECT_EQ(test::read_file(file()), content);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "keybindings.json.bak"));
    EXPECT_EQ(keybindings_export(*store),
              "{\n  \"format\": \"quorvalent-keybindings\",\n  \"schemaVersion\": 1,\n  \"bindings\": []\n}");
  }
}

TEST_F(KeybindingStoreTest, LoadNormalisesInMemoryAndRefusesBrokenRules) {
  const std::string content =
      R"({"schemaVersion":1,"revision":7,"bindings":[)"
      R"({"scope":{"kind":"workspace","workspaceId":"w"},"commandId":"b","binding":"ctrl+k"},)"
      R"({"scope":{"kind":"user"},"commandId":"z","binding":null},{"scope":{"kind":"user"},"commandId":"a"}]})";
  test::write_file(file(), content);
  auto store = load();
  EXPECT_EQ(keybindings_snapshot(*store),
            (KeybindingSnapshot{1, 7, std::nullopt,
                                {entry(kUser, "a"), entry(kUser, "z"), entry(KeybindingScope::workspace("w"), "b", "Ctrl+k")}}));
  EXPECT_EQ(test::read_file(file()), content);

  test::write_file(file(), R"({"schemaVersion":1,"revision":0,"bindings":[{"scope":{"kind":"user"},"commandId":"a"},)"
                           R"({"scope":{"kind":"user"},"commandId":"a","binding":"F5"}]})");
  const AppError duplicate = refusal([&] { load(); });
  EXPECT_EQ(duplicate.message, "O comando \"a\" aparece mais de uma vez no mesmo escopo.");
}

TEST_F(KeybindingStoreTest, ChangesFollowTheirCandidateRules) {
  auto store = load();
  const KeybindingScope ws_a = KeybindingScope::workspace("a");
  const KeybindingScope ws_b = KeybindingScope::workspace("b");
  keybindings_set(*store, 0, kUser, "x", "Ctrl+X");
  keybindings_set(*store, 1, ws_a, "x", "Ctrl+Y");
  keybindings_set(*store, 2, ws_b, "x", std::nullopt);
  KeybindingSnapshot snapshot = keybindings_set(*store, 3, ws_a, "x", std::nullopt);  // replaces, binding null
  EXPECT_EQ(snapshot.bindings, (std::vector{entry(kUser, "x", "Ctrl+X"), entry(ws_a, "x"), entry(ws_b, "x")}));

  snapshot = keybindings_reset(*store, 4, kUser, "nothing.here");  // still counts
  EXPECT_EQ(snapshot.revision, 5u);
  EXPECT_EQ(json::parse(test::read_file(file()))["revision"], 5);

  snapshot = keybindings_reset_scope(*store, 5, ws_a);
  EXPECT_EQ(snapshot.bindings, (std::vector{entry(kUser, "x", "Ctrl+X"), entry(ws_b, "x")}));
  snapshot = keybindings_reset(*store, 6, kUser, "x");
  EXPECT_EQ(snapshot.bindings, (std::vector{entry(ws_b, "x")}));
  EXPECT_EQ(snapshot.revision, 7u);
}

TEST_F(KeybindingStoreTest, RefusalsChangeNothing) {
  auto store = load();
  keybindings_set(*store, 0, kUser, "x", "Ctrl+X");
  const KeybindingSnapshot before = keybindings_snapshot(*store);
  const std::string file_before = test::read_file(file());

  const AppError stale = refusal([&] { keybindings_set(*store, 0, kUser, "y", "Ctrl+Y"); });
  EXPECT_EQ(stale.message, "Os atalhos foram alterados em outra janela.");
  EXPECT_EQ(stale.suggestion, "Recarregue as configurações e tente novamente.");
  EXPECT_EQ(refusal([&] { keybindings_reset_scope(*store, 2, kUser); }).message,
            "Os atalhos foram alterados em outra janela.");
  // Rules come before the revision comparison.
  EXPECT_EQ(refusal([&] { keybindings_set(*store, 0, kUser, "Editor.save", "Ctrl+S"); }).message,
            "O ID de comando \"Editor.save\" é inválido.");
  EXPECT_EQ(refusal([&] { keybindings_set(*store, 0, kUser, "a", "Alt+F4"); }).message,
            "Esse atalho é reservado pelo sistema operacional.");
  EXPECT_EQ(refusal([&] { keybindings_reset(*store, 0, KeybindingScope::workspace(""), "a"); }).message,
            "O identificador do workspace do atalho é inválido.");

  block_saves();
  const AppError failed = refusal([&] { keybindings_set(*store, 1, kUser, "y", "Ctrl+Y"); });
  EXPECT_EQ(failed.kind, AppErrorKind::Internal);
  EXPECT_EQ(keybindings_snapshot(*store), before);
  EXPECT_EQ(test::read_file(file()), file_before);
  std::filesystem::remove_all(dir_ / "keybindings.json.tmp");
  EXPECT_EQ(keybindings_set(*store, 1, kUser, "y", "Ctrl+Y").revision, 2u);
}

TEST_F(KeybindingStoreTest, RevisionSaturatesAtItsLargestValue) {
  test::write_file(file(), R"({"schemaVersion":1,"revision":18446744073709551615,"bindings":[]})");
  auto store = load();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(keybindings_set(*store, kMax, kUser, "a", "F1").revision, kMax);
  EXPECT_NE(test::read_file(file()).find("\"revision\": 18446744073709551615,"), std::string::npos);
}

TEST_F(KeybindingStoreTest, OfTwoWindowsOnTheSameRevisionOneWins) {
  auto store = load();
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::barrier start(8);
  std::vector<std::thread> windows;
  for (int i = 0; i < 8; ++i) {
    windows.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        keybindings_set(*store, 0, kUser, "cmd." + std::to_string(i), "F2");
        ++won;
      } catch (const AppError& error) {
        if (error.message == "Os atalhos foram alterados em outra janela.") ++conflicts;
      }
    });
  }
  for (std::thread& window : windows) window.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, 7);
  const KeybindingSnapshot snapshot = keybindings_snapshot(*store);
  EXPECT_EQ(snapshot.revision, 1u);
  EXPECT_EQ(keybindings_set(*store, snapshot.revision, kUser, "retry", "F3").revision, 2u);
}

TEST_F(KeybindingStoreTest, PoisonedLockGivesTheInternalError) {
  auto store = load();
  EXPECT_THROW(store->commit(0, [](auto&) { throw std::runtime_error("falha no meio"); }), std::runtime_error);
  log::Capture capture;
  const AppError error = refusal([&] { keybindings_snapshot(*store); });
  EXPECT_EQ(error, [] {
    AppError expected(AppErrorKind::Internal, "Ocorreu um erro inesperado.");
    expected.suggestion = "Tente novamente. Se o problema persistir, consulte o log local.";
    return expected;
  }());
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("detail"), "estado de atalhos indisponível");
  EXPECT_EQ(refusal([&] { keybindings_set(*store, 0, kUser, "a", "F1"); }).kind, AppErrorKind::Internal);
}

}  // namespace
}  // namespace qv
