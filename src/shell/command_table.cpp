#include "shell/command_table.h"

#include <stdexcept>

namespace qv {

void CommandTable::add(std::string_view name, CommandBody body) {
  if (!bodies_.emplace(std::string(name), std::move(body)).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
}

const CommandBody* CommandTable::find(std::string_view name) const {
  const auto it = bodies_.find(std::string(name));
  return it == bodies_.end() ? nullptr : &it->second;
}

}  // namespace qv
