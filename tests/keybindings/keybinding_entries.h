// Overrides as the tests write them.
#pragma once

#include <optional>
#include <string>

#include "keybindings/records.h"

namespace qv::test {

inline const KeybindingScope kUser = KeybindingScope::user();

inline KeybindingOverride entry(KeybindingScope scope, std::string command, std::optional<std::string> binding = {}) {
  return KeybindingOverride{std::move(scope), std::move(command), std::move(binding)};
}

}  // namespace qv::test
