#include <string>

#include "commands/git/git_commands.h"
#include "commands/git/git_frame.h"
#include "errors/error_mapping.h"
#include "git/commit_preflight.h"
#include "git/conflict_exceptions.h"
#include "git/conflict_hook.h"
#include "git/conflict_operation.h"
#include "git/conflict_resolution.h"
#include "git/conflict_state.h"
#include "git/conflict_versions.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

ConflictExceptionStore& require_conflict_exceptions(AppState& state) {
  if (!state.get<ConflictExceptionStore>()) throw internal_error("exceções de conflito não inicializadas");
  return *state.get<ConflictExceptionStore>();
}

void register_git_conflict_commands(CommandTable& table) {
  table.add("git_conflict_state", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              return run_git_read(context, target, [](const GitCall& call) {
                return json::encode(load_git_conflict_state(call.git, call.target));
              });
            });

  table.add("git_conflict_content", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto relative_path = args.get<std::string>("relativePath");
              return run_git_read(context, target, [&](const GitCall& call) {
                return json::encode(load_git_conflict_content(call.git, call.target, relative_path));
              });
            });

  table.add("git_conflict_operation", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              return run_git_read(context, target, [](const GitCall& call) {
                return json::encode(load_git_conflict_operation(call.git, call.target));
              });
            });

  table.add("git_commit_preflight", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              ConflictExceptionStore& exceptions = require_conflict_exceptions(context.state());
              return run_git_read(context, target, [&](const GitCall& call) {
                return json::encode(run_git_commit_preflight(call.git, exceptions, call.target));
              });
            });

  table.add("git_run_conflict_operation", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto action = args.get<GitOperationAction>("action");
              const auto expected = decode_optional_git_expected_state(args);
              ConflictExceptionStore& exceptions = require_conflict_exceptions(context.state());
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(run_git_conflict_operation(call.git, exceptions, call.target, action));
              });
            });

  table.add("git_allow_conflict_marker", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              auto finding = args.get<GitMarkerFinding>("finding");
              const auto expected = decode_optional_git_expected_state(args);
              ConflictExceptionStore& exceptions = require_conflict_exceptions(context.state());
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(allow_git_conflict_marker(call.git, exceptions, call.target, std::move(finding)));
              });
            });

  table.add("git_install_conflict_hook", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto expected = decode_optional_git_expected_state(args);
              return run_confirmed_git_change(context, target, expected, [](const GitCall& call) {
                return json::encode(install_git_conflict_hook(call.git, call.target));
              });
            });

  table.add("git_choose_conflict_side", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto relative_path = args.get<std::string>("relativePath");
              const auto side = args.get<std::string>("side");
              const auto expected = decode_optional_git_expected_state(args);
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(choose_git_conflict_side(call.git, call.target, relative_path, side));
              });
            });

  table.add("git_mark_conflict_resolved", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto relative_path = args.get<std::string>("relativePath");
              const auto keep_file = args.get<bool>("keepFile");
              const auto expected = decode_optional_git_expected_state(args);
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(mark_git_conflict_resolved(call.git, call.target, relative_path, keep_file));
              });
            });
}

}  // namespace qv
