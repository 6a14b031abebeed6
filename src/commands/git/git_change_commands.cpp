#include <string>
#include <vector>

#include "commands/git/git_commands.h"
#include "commands/git/git_frame.h"
#include "errors/error_mapping.h"
#include "git/branch_switch.h"
#include "git/commit.h"
#include "git/conflict_exceptions.h"
#include "git/discard.h"
#include "git/init_repository.h"
#include "git/local_identity.h"
#include "git/staging.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {

void register_git_change_commands(CommandTable& table) {
  table.add("git_stage", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    auto paths = args.get<std::vector<std::string>>("paths");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(stage_git_paths(call.git, call.target, std::move(paths)));
    });
  });

  table.add("git_unstage", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    auto paths = args.get<std::vector<std::string>>("paths");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(unstage_git_paths(call.git, call.target, std::move(paths)));
    });
  });

  table.add("git_discard", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto relative_path = args.get<std::string>("relativePath");
    const auto untracked = args.get<bool>("untracked");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(discard_git_change(call.git, call.target, relative_path, untracked));
    });
  });

  table.add("git_set_identity", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto name = args.get<std::string>("name");
    const auto email = args.get<std::string>("email");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(set_git_identity(call.git, call.target, name, email));
    });
  });

  table.add("git_switch_branch", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto branch = args.get<std::string>("branch");
              const auto create = args.get<bool>("create");
              const auto expected = decode_optional_git_expected_state(args);
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(switch_git_branch(call.git, call.target, branch, create));
              });
            });

  table.add("git_commit", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto message = args.get<std::string>("message");
    const auto expected = decode_optional_git_expected_state(args);
    ConflictExceptionStore& exceptions = require_conflict_exceptions(context.state());
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      if (!call.repository) throw internal_error("repositório Git não resolvido");
      return json::encode(create_git_commit(*call.git.performance, exceptions, *call.repository, message));
    });
  });

  table.add("git_init", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_change(context, target, nullptr, [](const GitCall& call) {
      return json::encode(init_git_repository(call.git, call.target));
    });
  });
}

}  // namespace qv
