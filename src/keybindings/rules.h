// The rules every keybinding override obeys wherever it enters the store:
// the form of its scope, of its command identifier and of its key
// combination, the one canonical text of a combination, and the limits and
// order of a whole list. Pure functions; every refusal is a validation
// AppError without suggestion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "keybindings/records.h"

namespace qv {

inline constexpr std::size_t kMaxKeybindingOverrides = 1000;
inline constexpr std::size_t kMaxKeyBindingBytes = 80;
inline constexpr std::size_t kMaxKeybindingCommandIdBytes = 128;
inline constexpr std::size_t kMaxKeybindingWorkspaceIdBytes = 160;

void validate_keybinding_scope(const KeybindingScope& scope);
void validate_keybinding_command_id(std::string_view command_id);

// "ctrl+shift+k" -> "Ctrl+Shift+k": modifiers in the order Ctrl, Alt, Shift,
// Meta, then the key with its case kept. Throws AppError.
std::string normalize_key_binding(std::string_view binding);

// Brings every binding into canonical text and sorts the list (user scope
// first, then workspaces by id, each by command id). On a refusal the list
// may be partly rewritten and must be discarded. Throws AppError.
void validate_keybinding_overrides(std::vector<KeybindingOverride>& overrides);

// Sorts into the canonical order without checking anything.
void sort_keybinding_overrides(std::vector<KeybindingOverride>& overrides);

}  // namespace qv
