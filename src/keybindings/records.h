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

#include "json/codec_fwd.h"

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
struct qv::json::Codec<qv::KeybindingScope> : qv::json::Declared<qv::KeybindingScope> {};
QV_JSON_DECLARED(qv::KeybindingScope)

template <>
struct qv::json::Codec<qv::KeybindingOverride> : qv::json::Declared<qv::KeybindingOverride> {};
QV_JSON_DECLARED(qv::KeybindingOverride)

template <>
struct qv::json::Codec<qv::KeybindingData> : qv::json::Declared<qv::KeybindingData> {};
QV_JSON_DECLARED(qv::KeybindingData)

template <>
struct qv::json::Codec<qv::KeybindingSnapshot> : qv::json::Declared<qv::KeybindingSnapshot> {};
QV_JSON_DECLARED(qv::KeybindingSnapshot)

template <>
struct qv::json::Codec<qv::KeybindingImportMode> : qv::json::Declared<qv::KeybindingImportMode> {};
QV_JSON_DECLARED(qv::KeybindingImportMode)
