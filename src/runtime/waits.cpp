#include "runtime/waits.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace qv {
namespace {

struct WaitSettings {
  std::mutex mutex;
  double scale = 1.0;
  std::map<std::string, std::chrono::milliseconds, std::less<>> overrides;
  std::atomic<bool> any_override{false};
};

// Never destroyed: threads still at work when the process exits (the task
// pool's, which is never destroyed either) read their waits to the end.
WaitSettings& settings() {
  static WaitSettings* const instance = new WaitSettings();
  return *instance;
}

}  // namespace

std::chrono::milliseconds NamedWait::get() const {
  WaitSettings& s = settings();
  std::lock_guard lock(s.mutex);
  if (s.any_override.load(std::memory_order_relaxed)) {
    if (const auto it = s.overrides.find(name); it != s.overrides.end()) return it->second;
  }
  if (s.scale == 1.0) return base;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(static_cast<double>(base.count()) * s.scale)));
}

void set_wait_scale(double scale) {
  WaitSettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.scale = scale;
}

double wait_scale() {
  WaitSettings& s = settings();
  std::lock_guard lock(s.mutex);
  return s.scale;
}

void override_wait(std::string_view name, std::optional<std::chrono::milliseconds> duration) {
  WaitSettings& s = settings();
  std::lock_guard lock(s.mutex);
  if (duration) {
    s.overrides.insert_or_assign(std::string(name), *duration);
  } else if (const auto it = s.overrides.find(name); it != s.overrides.end()) {
    s.overrides.erase(it);
  }
  s.any_override = !s.overrides.empty();
}

void clear_wait_overrides() {
  WaitSettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.overrides.clear();
  s.any_override = false;
}

}  // namespace qv
