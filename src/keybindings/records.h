// The records of the keybinding side: the scope of an override, one override,
// the state file "keybindings.json", the snapshot the UI sees and the import
// mode, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/decode.h"
#include "json/tagged.h"

namespace qv {

// The user as a whole (no workspace id) or one workspace. Two scopes are
// equal when both are the user scope or both name byte-identical workspaces.
struct KeybindingScope {
  std::optional<std::string> workspace_id;

  static KeybindingScope user() { return {}; }
  static KeybindingScope workspace(std::string id) { return {std::move(id)}; }
  bool is_user() const { return !workspace_id.has_value(); }
  friend bool operator==(const KeybindingScope&, const KeybindingScope&) = default;
};

struct KeybindingOverride {
  KeybindingScope scope;
  std::string command_id;
  std::optional<std::string> binding;
  friend bool operator==(const KeybindingOverride&, const KeybindingOverride&) = default;
};

struct KeybindingData {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::vector<KeybindingOverride> bindings;
  friend bool operator==(const KeybindingData&, const KeybindingData&) = default;
};

struct KeybindingSnapshot {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::optional<std::string> read_only_reason;
  std::vector<KeybindingOverride> bindings;
  friend bool operator==(const KeybindingSnapshot&, const KeybindingSnapshot&) = default;
};

enum class KeybindingImportMode { Merge, Replace };

}  // namespace qv

// An internally tagged union: {"kind": "user"} or {"kind": "workspace",
// "workspaceId": "..."}, members in any order; other members are skipped.
template <>
struct qv::json::Codec<qv::KeybindingScope> : qv::json::Tagged<qv::KeybindingScope> {
  struct User {};
  struct Workspace {
    std::string workspace_id;
  };
  static constexpr std::string_view name = "KeybindingScope";
  static constexpr std::string_view tag = "kind";
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants =
      std::tuple{Variant<User>{"user", "User"},
                 Variant{"workspace", "Workspace", std::tuple{Field{"workspaceId", &Workspace::workspace_id}}}};

  static qv::KeybindingScope make(User) { return qv::KeybindingScope::user(); }
  static qv::KeybindingScope make(Workspace workspace) {
    return qv::KeybindingScope::workspace(std::move(workspace.workspace_id));
  }
  template <class F>
  static void visit(const qv::KeybindingScope& scope, F&& write) {
    if (scope.is_user()) {
      write(User{});
    } else {
      write(Workspace{*scope.workspace_id});
    }
  }
};

template <>
struct qv::json::Codec<qv::KeybindingOverride> : qv::json::Record<qv::KeybindingOverride> {
  static constexpr std::string_view name = "KeybindingOverride";
  static constexpr auto fields = std::tuple{
      Field{"scope", &KeybindingOverride::scope},
      Field{"commandId", &KeybindingOverride::command_id},
      Field{"binding", &KeybindingOverride::binding},
  };
};

template <>
struct qv::json::Codec<qv::KeybindingData> : qv::json::Record<qv::KeybindingData> {
  static constexpr std::string_view name = "KeybindingData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &KeybindingData::schema_version},
      Field{"revision", &KeybindingData::revision},
      Field{"bindings", &KeybindingData::bindings},
  };
};

template <>
struct qv::json::Codec<qv::KeybindingSnapshot> : qv::json::Record<qv::KeybindingSnapshot> {
  static constexpr std::string_view name = "KeybindingSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &KeybindingSnapshot::schema_version},
      Field{"revision", &KeybindingSnapshot::revision},
      Field{"readOnlyReason", &KeybindingSnapshot::read_only_reason},
      Field{"bindings", &KeybindingSnapshot::bindings},
  };
};

template <>
struct qv::json::Codec<qv::KeybindingImportMode> : qv::json::Enum<qv::KeybindingImportMode> {
  static constexpr std::string_view name = "KeybindingImportMode";
  static constexpr std::array variants{
      std::pair{KeybindingImportMode::Merge, std::string_view("merge")},
      std::pair{KeybindingImportMode::Replace, std::string_view("replace")},
  };
};
