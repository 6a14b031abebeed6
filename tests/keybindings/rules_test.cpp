#include <gtest/gtest.h>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "keybinding_entries.h"
#include "keybindings/rules.h"

namespace qv {
namespace {

using test::entry;

constexpr std::string_view kInvalid = "O atalho informado é inválido.";
constexpr std::string_view kKey = "A tecla principal do atalho é inválida.";
constexpr std::string_view kModifiers = "Os modificadores do atalho são inválidos.";
constexpr std::string_view kNeedsModifier = "Atalhos de teclas comuns precisam de Ctrl, Alt, Shift ou Meta.";
constexpr std::string_view kReserved = "Esse atalho é reservado pelo sistema operacional.";

std::string outcome(const std::function<std::string()>& action) {
  try {
    return action();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion);
    return "refused: " + error.message;
  }
}

std::string refused(std::string_view message) { return "refused: " + std::string(message); }

TEST(KeyBindingNormalisation, CanonicalTextOrRefusal) {
  const std::string exactly_80 = "Ctrl+" + std::string(75, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {"ctrl+shift+k", "Ctrl+Shift+k"},
      {"Shift+Ctrl+K", "Ctrl+Shift+K"},
      {"META+alt+ctrl+shift+X", "Ctrl+Alt+Shift+Meta+X"},
      {"mEtA+Key_1", "Meta+Key_1"},
      {"F5", "F5"},
      {"F24", "F24"},
      {"F05", "F05"},
      {"Escape", "Escape"},
      {"Ctrl+Escape", "Ctrl+Escape"},
      {"Ctrl+F25", "Ctrl+F25"},
      {"Ctrl+f5", "Ctrl+f5"},
      {"Ctrl+Shift+escape", "Ctrl+Shift+escape"},
      {"Alt+f4", "Alt+f4"},
      {exactly_80, exactly_80},
      {"F0", refused(kNeedsModifier)},
      {"F25", refused(kNeedsModifier)},
      {"F256", refused(kNeedsModifier)},
      {"F0000000000000000000000000001", "F0000000000000000000000000001"},
      {"f5", refused(kNeedsModifier)},
      {"F", refused(kNeedsModifier)},
      {"escape", refused(kNeedsModifier)},
      {"Esc", refused(kNeedsModifier)},
      {"K", refused(kNeedsModifier)},
      {"Enter", refused(kNeedsModifier)},
      {"Space", refused(kNeedsModifier)},
      {"ctrl+shift+Escape", refused(kReserved)},
      {"alt+F4", refused(kReserved)},
      {"Alt+Ctrl+Delete", refused(kReserved)},
      {"Ctrl+ K", refused(kInvalid)},
      {"Ctrl+K Ctrl+C", refused(kInvalid)},
      {"Ctrl+\u00a0K", refused(kInvalid)},
      {"Ctrl+K\u3000", refused(kInvalid)},
      {exactly_80 + "k", refused(kInvalid)},
      {"", refused(kInvalid)},
      {"Ctrl+", refused(kKey)},
      {"Ctrl++", refused(kKey)},
      {"Ctrl+Ç", refused(kKey)},
      {"Ctrl+,", refused(kKey)},
      {"+K", refused(kModifiers)},
      {"Ctrl++K", refused(kModifiers)},
      {"Ctrl+Ctrl+K", refused(kModifiers)},
      {"ctrl+CTRL+K", refused(kModifiers)},
      {"Cmd+K", refused(kModifiers)},
      {"Control+K", refused(kModifiers)},
      {"Win+K", refused(kModifiers)},
      {"K+Ctrl", refused(kModifiers)},
  };
  for (const auto& [binding, expected] : cases) {
    EXPECT_EQ(outcome([&] { return normalize_key_binding(binding); }), expected) << binding;
  }
}

TEST(KeybindingIdentifiers, CommandAndWorkspaceRules) {
  const std::string id_128(128, 'a');
  const std::pair<std::string, bool> commands[] = {
      {"editor.save", true}, {"git-commit_all.1", true}, {id_128, true},     {"", false},
      {id_128 + "a", false}, {"Editor.save", false},     {"editor save", false}, {"editor/save", false},
  };
  for (const auto& [id, valid] : commands) {
    const std::string result = outcome([&] {
      validate_keybinding_command_id(id);
      return std::string("ok");
    });
    EXPECT_EQ(result, valid ? "ok" : refused(fmt::format("O ID de comando \"{}\" é inválido.", id))) << id;
  }

  const std::pair<std::string, bool> workspaces[] = {
      {std::string(160, 'w'), true},     {"C:\\Projetos\\app", true}, {"ssh://host/srv/app", true},
      {std::string(161, 'w'), false},    {"", false},                 {"a b", false},
      {"a\tb", false},                   {"a\u00a0b", false},         {std::string("a\0b", 3), false},
      {"a\u2028b", false},
  };
  for (const auto& [id, valid] : workspaces) {
    const std::string result = outcome([&] {
      validate_keybinding_scope(KeybindingScope::workspace(id));
      return std::string("ok");
    });
    EXPECT_EQ(result, valid ? "ok" : refused("O identificador do workspace do atalho é inválido.")) << id;
  }
  EXPECT_NO_THROW(validate_keybinding_scope(KeybindingScope::user()));
}

std::string list_outcome(std::vector<KeybindingOverride>& list) {
  return outcome([&] {
    validate_keybinding_overrides(list);
    return std::string("ok");
  });
}

TEST(KeybindingLists, CanonicalOrderAndBindings) {
  std::vector<KeybindingOverride> list{
      entry(KeybindingScope::workspace("b"), "z.cmd", "shift+ctrl+k"),
      entry(KeybindingScope::user(), "b.cmd", "Ctrl+K"),
      entry(KeybindingScope::workspace("a"), "y.cmd"),
      entry(KeybindingScope::user(), "a.cmd", "Ctrl+K"),  // the same key twice in a scope is fine
      entry(KeybindingScope::workspace("ab"), "x.cmd"),
      entry(KeybindingScope::workspace("a"), "b.cmd"),
  };
  ASSERT_EQ(list_outcome(list), "ok");
  const std::vector<KeybindingOverride> expected{
      entry(KeybindingScope::user(), "a.cmd", "Ctrl+K"),
      entry(KeybindingScope::user(), "b.cmd", "Ctrl+K"),
      entry(KeybindingScope::workspace("a"), "b.cmd"),
      entry(KeybindingScope::workspace("a"), "y.cmd"),
      entry(KeybindingScope::workspace("ab"), "x.cmd"),
      entry(KeybindingScope::workspace("b"), "z.cmd", "Ctrl+Shift+k"),
  };
  EXPECT_EQ(list, expected);
}

TEST(KeybindingLists, Refusals) {
  std::vector<KeybindingOverride> duplicates{entry(KeybindingScope::user(), "a.cmd", "Ctrl+A"),
                                             entry(KeybindingScope::workspace("w"), "a.cmd"),
                                             entry(KeybindingScope::user(), "a.cmd")};
  EXPECT_EQ(list_outcome(duplicates), refused("O comando \"a.cmd\" aparece mais de uma vez no mesmo escopo."));

  std::vector<KeybindingOverride> partly{entry(KeybindingScope::user(), "a.cmd", "ctrl+a"),
                                         entry(KeybindingScope::user(), "b.cmd", "alt+b"),
                                         entry(KeybindingScope::user(), "c.cmd", "Cmd+C")};
  EXPECT_EQ(list_outcome(partly), refused(kModifiers));
  EXPECT_EQ(partly[0].binding, "Ctrl+a");  // rewritten before the refusal; callers discard the list
  EXPECT_EQ(partly[1].binding, "Alt+b");

  std::vector<KeybindingOverride> exactly;
  for (int i = 0; i < 1000; ++i) exactly.push_back(entry(KeybindingScope::user(), fmt::format("c.{:04}", i)));
  EXPECT_EQ(list_outcome(exactly), "ok");
  // The count is refused before any override is looked at.
  std::vector<KeybindingOverride> too_many(1001, entry(KeybindingScope::workspace(""), "BAD"));
  EXPECT_EQ(list_outcome(too_many), refused("O arquivo contém mais de 1000 atalhos."));

  std::vector<KeybindingOverride> scope_first{entry(KeybindingScope::workspace(" "), "BAD", "x")};
  EXPECT_EQ(list_outcome(scope_first), refused("O identificador do workspace do atalho é inválido."));
}

}  // namespace
}  // namespace qv
