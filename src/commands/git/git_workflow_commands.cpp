#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/git/git_commands.h"
#include "commands/git/git_frame.h"
#include "git/rebase.h"
#include "git/records.h"
#include "git/remotes.h"
#include "git/revisions.h"
#include "git/stashes.h"
#include "json/decode.h"
#include "json/json.h"

namespace qv {

// Arguments are decoded one by one in each command's order: the first that
// fails is the one the rejection names.
void register_git_remote_commands(CommandTable& table) {
  table.add("git_fetch", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto remote = args.get<std::optional<std::string>>("remote");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(fetch_git_remote(call.git, call.target, remote));
    });
  });

  table.add("git_pull", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto remote = args.get<std::optional<std::string>>("remote");
    const auto upstream_branch = args.get<std::optional<std::string>>("upstreamBranch");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(pull_git_changes(call.git, call.target, remote, upstream_branch));
    });
  });

  table.add("git_push", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    GitPushRequest request;
    request.remote = args.get<std::optional<std::string>>("remote");
    request.branch = args.get<std::optional<std::string>>("branch");
    request.upstream_branch = args.get<std::optional<std::string>>("upstreamBranch");
    request.set_upstream = args.get<bool>("setUpstream");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(push_git_commits(call.git, call.target, request));
    });
  });

  table.add("git_sync", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto remote = args.get<std::string>("remote");
    const auto branch = args.get<std::string>("branch");
    const auto upstream_branch = args.get<std::optional<std::string>>("upstreamBranch");
    const auto set_upstream = args.get<bool>("setUpstream");
    const auto expected = decode_git_expected_state(args);
    return run_git_change(context, target, &expected, [&](const GitCall& call) {
      return json::encode(
          sync_git_branch(call.git, call.target, remote, branch, upstream_branch, set_upstream, expected));
    });
  });

  table.add("git_set_remote", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto name = args.get<std::string>("name");
    const auto url = args.get<std::string>("url");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(set_git_remote(call.git, call.target, name, url));
    });
  });

  table.add("git_remove_remote", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto name = args.get<std::string>("name");
              const auto expected = decode_optional_git_expected_state(args);
              return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
                return json::encode(remove_git_remote(call.git, call.target, name));
              });
            });
}

void register_git_workflow_commands(CommandTable& table) {
  table.add("git_stashes", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_read(context, target, [](const GitCall& call) {
      return json::encode(list_git_stashes(call.git, call.target, call.workspace_folder));
    });
  });

  table.add(
      "git_stash_preview", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
        const auto target = decode_git_target(args);
        const auto selector = args.get<std::string>("selector");
        const auto expected_hash = args.get<std::string>("expectedHash");
        return run_git_read(context, target, [&](const GitCall& call) {
          return json::encode(preview_git_stash(call.git, call.target, call.workspace_folder, selector, expected_hash));
        });
      });

  table.add("git_stash_save", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto message = args.get<std::optional<std::string>>("message");
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [&](const GitCall& call) {
      return json::encode(save_git_stash(call.git, call.target, message));
    });
  });

  table.add("git_stash_pop", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto expected = decode_optional_git_expected_state(args);
    return run_confirmed_git_change(context, target, expected, [](const GitCall& call) {
      return json::encode(pop_git_stash(call.git, call.target));
    });
  });

  table.add("git_stash_action", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto selector = args.get<std::string>("selector");
    const auto expected_hash = args.get<std::string>("expectedHash");
    const auto action = args.get<GitStashAction>("action");
    const auto expected = decode_git_expected_state(args);
    return run_git_change(context, target, &expected, [&](const GitCall& call) {
      return json::encode(apply_git_stash_action(call.git, call.target, selector, expected_hash, action));
    });
  });

  table.add("git_revision_preview", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto revision = args.get<std::string>("revision");
              return run_git_read(context, target, [&](const GitCall& call) {
                return json::encode(preview_git_revision(call.git, call.target, call.workspace_folder, revision));
              });
            });

  table.add("git_integrate", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto kind = args.get<GitIntegrationKind>("kind");
    const auto revision = args.get<std::string>("revision");
    const auto expected_hash = args.get<std::string>("expectedHash");
    const auto expected = decode_git_expected_state(args);
    const auto mainline = args.get<std::optional<std::uint32_t>>("mainline");
    return run_git_change(context, target, &expected, [&](const GitCall& call) {
      return json::encode(integrate_git_revision(call.git, call.target, kind, revision, expected_hash, mainline));
    });
  });

  table.add("git_rebase_preview", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto revision = args.get<std::string>("revision");
              return run_git_read(context, target, [&](const GitCall& call) {
                return json::encode(preview_git_rebase(call.git, call.target, call.workspace_folder, revision));
              });
            });

  table.add("git_rebase_start", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto revision = args.get<std::string>("revision");
    const auto expected_hash = args.get<std::string>("expectedHash");
    const auto steps = args.get<std::vector<GitRebaseStep>>("steps");
    const auto expected = decode_git_expected_state(args);
    return run_git_change(context, target, &expected, [&](const GitCall& call) {
      return json::encode(start_git_rebase(call.git, call.target, revision, expected_hash, steps));
    });
  });
}

}  // namespace qv
