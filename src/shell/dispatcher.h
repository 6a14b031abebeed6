// The single entry for every command the UI calls: matches the name among the
// application's commands, runs the body on the main thread or as a detached
// task, and answers exactly once with the JSON result or the rejection (the
// AppError object, or the shell's own text for an argument it cannot obtain).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/parse.h"
#include "shell/app.h"

namespace qv {

struct Invocation {
  std::string command;
  Json args;
  std::string window_label;
  // The keys the request's text repeated inside `args` (paths from `args`):
  // `args` keeps only the last value of each, so the call is refused, naming
  // the argument, before its body runs.
  std::vector<json::DuplicateKey> duplicates = {};
};

// Called once per call, from whichever thread ran the body. The value is
// written out or laid out for sending before it returns: what the body held
// until its answer (CommandContext::hold_until_answered) goes after that.
using Resolver = std::function<void(bool ok, Json value)>;

// Returns false for an unknown name, without answering; the host then
// rejects the call with unknown_command_text. Must be called on the main
// thread.
bool dispatch_invoke(App& app, Invocation invocation, Resolver resolve);

std::string unknown_command_text(std::string_view command);

}  // namespace qv
