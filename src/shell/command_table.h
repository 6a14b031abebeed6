// Where each area registers the bodies of its commands. A body decodes its
// own arguments from the call, does its work and returns the JSON result; it
// fails by throwing AppError (or json::ShellRejection for an argument the
// shell itself refuses).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/command_args.h"
#include "json/json_fwd.h"

namespace qv {

class CommandContext;

using CommandBody = std::function<Json(CommandContext& context, const json::CommandArgs& args)>;

class CommandTable {
 public:
  // Throws std::logic_error when the name is already registered.
  void add(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;
  std::size_t size() const { return bodies_.size(); }

 private:
  std::unordered_map<std::string, CommandBody> bodies_;
};

}  // namespace qv
