#include "keybindings/rules.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 3> kReservedBindings = {"Ctrl+Shift+Escape", "Ctrl+Alt+Delete", "Alt+F4"};
constexpr std::array<std::string_view, 4> kModifierNames = {"Ctrl", "Alt", "Shift", "Meta"};

// Whether the text holds a Unicode White_Space character or NUL. Invalid
// UTF-8 counts as neither; JSON strings are always valid.
bool holds_white_space(std::string_view utf8, bool or_nul) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    char32_t c = lead;
    std::size_t length = 1;
    if (lead >= 0x80 && lead < 0xC0) {
      c = 0xFFFD;  // a stray continuation byte
    } else if (lead >= 0xF0) {
      length = 4;
      c = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      c = lead & 0x1F;
    }
    if (i + length > utf8.size()) return false;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if ((or_nul && c == 0) || text::is_white_space(c)) return true;
    i += length;
  }
  return false;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_command_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// F1 to F24, the digits read as an unsigned 8-bit number (leading zeros
// allowed, anything that overflows it refused).
bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key[0] != 'F') return false;
  unsigned value = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return value >= 1 && value <= 24;
}

// Index into kModifierNames for an ASCII case-insensitive modifier name.
int modifier_index(std::string_view part) {
  for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
    const std::string_view name = kModifierNames[i];
    if (part.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < part.size() && equal; ++k) {
      char c = part[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      char n = name[k];
      if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
      equal = c == n;
    }
    if (equal) return static_cast<int>(i);
  }
  return -1;
}

AppError invalid_binding() { return validation_error("O atalho informado é inválido."); }

// "0:user" or "1:" + workspace id, compared as unsigned bytes.
std::string scope_key(const KeybindingScope& scope) { return scope.is_user() ? "0:user" : "1:" + *scope.workspace_id; }

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const {
    const std::size_t a = std::hash<std::string>{}(pair.first);
    return a ^ (std::hash<std::string>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

void validate_keybinding_scope(const KeybindingScope& scope) {
  if (scope.is_user()) return;
  const std::string& id = *scope.workspace_id;
  if (id.empty() || id.size() > kMaxKeybindingWorkspaceIdBytes || holds_white_space(id, true)) {
    throw validation_error("O identificador do workspace do atalho é inválido.");
  }
}

void validate_keybinding_command_id(std::string_view command_id) {
  const bool valid = !command_id.empty() && command_id.size() <= kMaxKeybindingCommandIdBytes &&
                     std::all_of(command_id.begin(), command_id.end(), is_command_id_char);
  if (!valid) throw validation_error(fmt::format("O ID de comando \"{}\" é inválido.", command_id));
}

std::string normalize_key_binding(std::string_view binding) {
  if (binding.empty() || binding.size() > kMaxKeyBindingBytes) throw invalid_binding();
  if (holds_white_space(binding, false)) throw invalid_binding();

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = binding.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(binding.substr(start));
      break;
    }
    parts.push_back(binding.substr(start, plus - start));
    start = plus + 1;
  }

  const std::string_view key = parts.back();
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) {
    throw validation_error("A tecla principal do atalho é inválida.");
  }

  std::array<bool, kModifierNames.size()> seen{};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int index = modifier_index(parts[i]);
    if (index < 0 || seen[static_cast<std::size_t>(index)]) {
      throw validation_error("Os modificadores do atalho são inválidos.");
    }
    seen[static_cast<std::size_t>(index)] = true;
  }

  const bool any_modifier = parts.size() > 1;
  if (!any_modifier && !is_function_key(key) && key != "Escape") {
    throw validation_error("Atalhos de teclas comuns precisam de Ctrl, Alt, Shift ou Meta.");
  }

  std::string canonical;
  canonical.reserve(binding.size());
  for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
    if (!seen[i]) continue;
    canonical.append(kModifierNames[i]);
    canonical.push_back('+');
  }
  canonical.append(key);

  for (std::string_view reserved : kReservedBindings) {
    if (canonical == reserved) throw validation_error("Esse atalho é reservado pelo sistema operacional.");
  }
  return canonical;
}

void sort_keybinding_overrides(std::vector<KeybindingOverride>& overrides) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(overrides.size());
  for (std::size_t i = 0; i < overrides.size(); ++i) keys.emplace_back(scope_key(overrides[i].scope), i);
  std::vector<std::size_t> order(overrides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return overrides[a].command_id < overrides[b].command_id;
  });
  std::vector<KeybindingOverride> sorted;
  sorted.reserve(overrides.size());
  for (std::size_t index : order) sorted.push_back(std::move(overrides[index]));
  overrides = std::move(sorted);
}

void validate_keybinding_overrides(std::vector<KeybindingOverride>& overrides) {
  if (overrides.size() > kMaxKeybindingOverrides) throw validation_error("O arquivo contém mais de 1000 atalhos.");
  std::unordered_set<std::pair<std::string, std::string>, PairHash> seen;
  seen.reserve(overrides.size());
  for (KeybindingOverride& entry : overrides) {
    validate_keybinding_scope(entry.scope);
    validate_keybinding_command_id(entry.command_id);
    if (entry.binding) entry.binding = normalize_key_binding(*entry.binding);
    if (!seen.emplace(scope_key(entry.scope), entry.command_id).second) {
      throw validation_error(
          fmt::format("O comando \"{}\" aparece mais de uma vez no mesmo escopo.", entry.command_id));
    }
  }
  sort_keybinding_overrides(overrides);
}

}  // namespace qv
