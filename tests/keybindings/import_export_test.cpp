#include <gtest/gtest.h>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "json/write.h"
#include "keybindings/import_export.h"
#include "keybinding_entries.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using test::entry;
using test::kUser;

std::string file_text(std::string_view bindings, std::string_view version = "1",
                      std::string_view format = "quorvalent-keybindings") {
  return fmt::format(R"({{"format":"{}","schemaVersion":{},"bindings":[{}]}})", format, version, bindings);
}

std::string user_override(std::string_view command, std::string_view binding) {
  return fmt::format(R"({{"scope":{{"kind":"user"}},"commandId":"{}","binding":{}}})", command, binding);
}

class KeybindingImportTest : public ::testing::Test {
 protected:
  AppError refusal(std::uint64_t revision, std::string_view text, KeybindingImportMode mode) {
    try {
      keybindings_import(*store_, revision, text, mode);
    } catch (const AppError& error) {
      return error;
    }
    ADD_FAILURE() << "accepted: " << text.substr(0, 100);
    return validation_error("");
  }

  test::TempDir dir_;
  std::shared_ptr<KeybindingStore> store_ = load_keybindings(dir_.path());
};

TEST_F(KeybindingImportTest, ExportTextIsThePrettyRecord) {
  EXPECT_EQ(keybindings_export(*store_),
            "{\n  \"format\": \"quorvalent-keybindings\",\n  \"schemaVersion\": 1,\n  \"bindings\": []\n}");
  keybindings_set(*store_, 0, KeybindingScope::workspace("w"), "b", std::nullopt);
  keybindings_set(*store_, 1, kUser, "a", "ctrl+a");
  EXPECT_EQ(keybindings_export(*store_),
            "{\n  \"format\": \"quorvalent-keybindings\",\n  \"schemaVersion\": 1,\n  \"bindings\": [\n"
            "    {\n      \"scope\": {\n        \"kind\": \"user\"\n      },\n      \"commandId\": \"a\",\n"
            "      \"binding\": \"Ctrl+a\"\n    },\n"
            "    {\n      \"scope\": {\n        \"kind\": \"workspace\",\n        \"workspaceId\": \"w\"\n      },\n"
            "      \"commandId\": \"b\",\n      \"binding\": null\n    }\n  ]\n}");
}

TEST_F(KeybindingImportTest, TextsThatAreNotAnExportAreRefused) {
  const std::string colour_export =
      R"({"type":"quorvalent-color-profile","schemaVersion":1,"name":"n","profileVersion":"1","baseProfile":"b","colors":{}})";
  const std::string valid = file_text(user_override("a", "null"));
  const std::pair<std::string, std::string> cases[] = {
      {valid + std::string(kMaxKeybindingsFileBytes + 1 - valid.size(), ' '),
       "O arquivo de atalhos ultrapassa o limite de 1 MiB."},
      {"\xEF\xBB\xBF" + valid, "O arquivo de atalhos não contém JSON válido."},
      {R"({"format":"quorvalent-keybindings","schemaVersion":1})", "O arquivo de atalhos não contém JSON válido."},
      {colour_export, "O arquivo de atalhos não contém JSON válido."},
      {R"({"format":"quorvalent-keybindings","schemaVersion":1,"bindings":[],"bindings":[]})",
       "O arquivo de atalhos não contém JSON válido."},
      {valid + " x", "O arquivo de atalhos não contém JSON válido."},
      {file_text(R"({"scope":"user","commandId":"a"})"), "O arquivo de atalhos não contém JSON válido."},
      {file_text("", "1", "quorvalent-color-profile"),
       "O arquivo selecionado não é uma exportação de atalhos do Quorvalent."},
      {file_text("", "2"), "A exportação usa schemaVersion 2, mas esta versão suporta 1."},
      {file_text("", "0"), "A exportação usa schemaVersion 0, mas esta versão suporta 1."},
      {file_text(user_override("a", "\"Win+A\"")), "Os modificadores do atalho são inválidos."},
      {file_text(user_override("a", "null") + "," + user_override("a", "\"F1\"")),
       "O comando \"a\" aparece mais de uma vez no mesmo escopo."},
  };
  for (const auto& [text, message] : cases) {
    const AppError error = refusal(0, text, KeybindingImportMode::Replace);
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, message) << text.substr(0, 100);
  }
  EXPECT_EQ(keybindings_snapshot(*store_).revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "keybindings.json"));
}

TEST_F(KeybindingImportTest, ReplaceAndMerge) {
  const KeybindingScope ws = KeybindingScope::workspace("w");
  keybindings_set(*store_, 0, kUser, "keep", "Ctrl+K");
  keybindings_set(*store_, 1, kUser, "swap", "Ctrl+S");
  keybindings_set(*store_, 2, ws, "swap", "Ctrl+W");
  const std::string own = keybindings_export(*store_);

  KeybindingSnapshot snapshot = keybindings_import(*store_, 3, own, KeybindingImportMode::Replace);
  EXPECT_EQ(snapshot.revision, 4u);
  EXPECT_EQ(keybindings_export(*store_), own);

  snapshot = keybindings_import(*store_, 4, file_text(""), KeybindingImportMode::Merge);
  EXPECT_EQ(snapshot.revision, 5u);
  EXPECT_EQ(snapshot.bindings.size(), 3u);

  snapshot = keybindings_import(*store_, 5, file_text(user_override("swap", "null") + "," + user_override("new", "\"alt+n\"")),
                                KeybindingImportMode::Merge);
  EXPECT_EQ(snapshot.bindings, (std::vector{entry(kUser, "keep", "Ctrl+K"), entry(kUser, "new", "Alt+n"),
                                            entry(kUser, "swap"), entry(ws, "swap", "Ctrl+W")}));

  // A second window importing from the same revision loses.
  const AppError stale = refusal(5, file_text(""), KeybindingImportMode::Merge);
  EXPECT_EQ(stale.message, "Os atalhos foram alterados em outra janela.");
  EXPECT_EQ(stale.suggestion, "Recarregue as configurações e tente novamente.");

  snapshot = keybindings_import(*store_, 6, file_text(""), KeybindingImportMode::Replace);
  EXPECT_TRUE(snapshot.bindings.empty());
  EXPECT_EQ(snapshot.revision, 7u);
}

TEST_F(KeybindingImportTest, MergeBeyondTheLimitChangesNothing) {
  std::string stored;
  std::string incoming;
  for (int i = 0; i < 600; ++i) {
    stored += (i ? "," : "") + user_override(fmt::format("s.{:03}", i), "null");
    incoming += (i ? "," : "") + user_override(fmt::format("i.{:03}", i), "null");
  }
  keybindings_import(*store_, 0, file_text(stored), KeybindingImportMode::Replace);
  const std::string before = keybindings_export(*store_);
  const AppError error = refusal(1, file_text(incoming), KeybindingImportMode::Merge);
  EXPECT_EQ(error.message, "O arquivo contém mais de 1000 atalhos.");
  EXPECT_EQ(keybindings_export(*store_), before);
  EXPECT_EQ(keybindings_snapshot(*store_).revision, 1u);
}

}  // namespace
}  // namespace qv
