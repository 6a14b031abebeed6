#include "shell/dispatcher.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "json/command_args.h"
#include "json/repeated_keys.h"
#include "runtime/task_pool.h"
#include "storage/store_notices.h"

namespace qv {
namespace {

// What the store reads found damaged reaches the user with the next answer
// a window is given: the reads at start-up happen before any window can
// listen, and a store read at its first use is read by the call that
// answers now. Each notice goes once, as an event to the calling window,
// just before its answer.
void hand_over_store_notices(App& app, const std::string& window_label) {
  if (!app.state) return;
  const std::shared_ptr<StoreNotices>& notices = app.state->get<StoreNotices>();
  if (!notices || !notices->pending()) return;
  // A window gone meanwhile leaves them for the next one.
  notices->hand_over([&](const StoreNotice& notice) {
    Json payload = {{"message", notice.message},
                    {"path", notice.path.string()},
                    {"damagedCopy", notice.damaged_copy.string()},
                    {"backup", notice.backup ? Json(notice.backup->string()) : Json()}};
    // Told means written out: the notice leaves the data folder's file once
    // told, and a start ended right after must not have lost it on its way.
    const bool told = app.emit_to(window_label, kStoreDamagedEvent, payload);
    if (told) app.host().flush_events();
    return told;
  });
}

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
  hand_over_store_notices(app, invocation.window_label);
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
