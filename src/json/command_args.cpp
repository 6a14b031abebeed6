#include "json/command_args.h"

#include <fmt/format.h>

namespace qv::json {

const Json* CommandArgs::find(std::string_view key) const {
  if (!payload_->is_object()) return nullptr;
  const auto it = payload_->find(key);
  return it == payload_->end() ? nullptr : &*it;
}

void CommandArgs::reject_missing(std::string_view key) const {
  reject_invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

void CommandArgs::reject_invalid(std::string_view key, std::string_view reason) const {
  throw ShellRejection(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

}  // namespace qv::json
