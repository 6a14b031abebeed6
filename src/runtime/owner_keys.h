// Keys of the per-window registries. SSH sessions, database pools and their
// tunnels belong to the window that opened them, so a connection profile is
// always looked up together with its window; these keys keep the parts apart
// instead of joining them into one string that has to be cut again.
#pragma once

#include <cstddef>
#include <compare>
#include <functional>
#include <string>

namespace qv {

// Folds one more hash into a running seed (the boost hash_combine step).
inline std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A connection profile as one window uses it. An empty window stands for any
// window where a look-up allows it (a caller acting for no window).
struct WindowProfileKey {
  std::string window;
  std::string profile_id;

  bool any_window() const { return window.empty(); }
  // Whether a session of `owner_window` serves this key.
  bool admits(const std::string& owner_window) const { return window.empty() || owner_window == window; }
  friend auto operator<=>(const WindowProfileKey&, const WindowProfileKey&) = default;
};

}  // namespace qv

template <>
struct std::hash<qv::WindowProfileKey> {
  std::size_t operator()(const qv::WindowProfileKey& key) const noexcept {
    const std::hash<std::string> text;
    return qv::hash_mix(text(key.window), text(key.profile_id));
  }
};
