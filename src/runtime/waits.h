// Every fixed wait of the system (throttles, time-outs, retry pauses) is a
// NamedWait. Tests shorten them through one injection point: a scale factor
// (set_wait_scale; never the environment) and per-name overrides.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qv {

struct NamedWait {
  std::string_view name;
  std::chrono::milliseconds base;

  // The duration in force: an override for this name, else base times scale.
  std::chrono::milliseconds get() const;
  operator std::chrono::milliseconds() const { return get(); }
};

void set_wait_scale(double scale);
double wait_scale();
void override_wait(std::string_view name, std::optional<std::chrono::milliseconds> duration);
void clear_wait_overrides();

}  // namespace qv
