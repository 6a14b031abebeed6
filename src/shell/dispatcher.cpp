#include "shell/dispatcher.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "json/command_args.h"
#include "json/repeated_keys.h"
#include "runtime/task_pool.h"

namespace qv {
namespace {

// Runs a body and turns every way it can end into the one answer: a result,
// an AppError, the shell's argument rejection, or, for anything unexpected,
// the logged internal error. False, without an answer, when the body gave
// none (a ready body that would have to wait).
template <class Body>
bool run_body(App& app, const Body& body, Invocation& invocation, const Resolver& resolve) {
  bool ok = false;
  Json answer;
  // Outlives the answer's resolve: what the body held until then goes after.
  CommandContext context(app, invocation.window_label, invocation.command);
  try {
    // The arguments are this call's own: a body may take a long text over.
    const json::CommandArgs args(invocation.command, invocation.args);
    json::refuse_repeated_arguments(args, invocation.duplicates);
    if constexpr (std::is_same_v<Body, CommandReadyBody>) {
      std::optional<Json> ready = body(context, args);
      if (!ready) return false;
      answer = std::move(*ready);
    } else {
      answer = body(context, args);
    }
    ok = true;
  } catch (const AppError& error) {
    answer = to_json(error);
  } catch (const json::ShellRejection& rejection) {
    answer = Json(rejection.text());
  } catch (const std::exception& failure) {
    answer = to_json(internal_error(failure.what()));
  } catch (...) {
    answer = to_json(internal_error("falha desconhecida"));
  }
  invocation.args = Json();
  resolve(ok, std::move(answer));
  return true;
}

}  // namespace

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

bool dispatch_invoke(App& app, Invocation invocation, Resolver resolve) {
  // A name no area declares, built or not yet, is not handled.
  const CommandEntry* entry = app.commands().find(invocation.command);
  if (!entry) return false;
  const CommandBody* body = &entry->body;

  if (entry->mode == CommandMode::Async) {
    if (entry->ready && run_body(app, entry->ready, invocation, resolve)) return true;
    task_pool().spawn([&app, body, invocation = std::move(invocation), resolve = std::move(resolve)]() mutable {
      run_body(app, *body, invocation, resolve);
    });
  } else {
    run_body(app, *body, invocation, resolve);
  }
  return true;
}

}  // namespace qv
