#include "shell/command_table.h"

#include <stdexcept>

namespace qv {

void CommandTable::add(std::string_view name, CommandMode mode, CommandBody body) {
  if (!entries_.emplace(std::string(name), CommandEntry{mode, std::move(body)}).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
}

void CommandTable::add_async(std::string_view name, CommandReadyBody ready, CommandBody body) {
  if (!entries_.emplace(std::string(name), CommandEntry{CommandMode::Async, std::move(body), std::move(ready)}).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void CommandTable::add_window_release(WindowReleaseStage stage, WindowReleaseStep step) {
  release_steps_[static_cast<std::size_t>(stage)].push_back(std::move(step));
}

}  // namespace qv
