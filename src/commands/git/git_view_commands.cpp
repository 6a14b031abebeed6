#include <cstdint>

#include "commands/git/git_commands.h"
#include "commands/git/git_frame.h"
#include "git/blame.h"
#include "git/branches.h"
#include "git/commit_details.h"
#include "git/diff.h"
#include "git/head.h"
#include "git/history.h"
#include "git/status_snapshot.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/write.h"

namespace qv {

void register_git_commands(CommandTable& table) {
  register_git_view_commands(table);
  register_git_change_commands(table);
  register_git_conflict_commands(table);
  register_git_remote_commands(table);
  register_git_workflow_commands(table);
}

void register_git_view_commands(CommandTable& table) {
  table.add("git_status", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_read(context, target, [](const GitCall& call) {
      // One entry per changed, untracked or ignored file, thousands of them
      // in a large work tree: the answer is written as text straight from
      // the snapshot instead of as a tree made, walked once and freed.
      const GitStatusSnapshot snapshot = read_git_status(call.git, call.target, call.workspace_folder);
      // Room for the whole text at once: an entry's keys and flags take
      // under 200 bytes beside its two paths.
      std::size_t size = 1024;
      for (const GitStatusFile& file : snapshot.files) size += 200 + file.path.size() + file.relative_path.size();
      std::string text;
      text.reserve(size);
      json::append_text(text, snapshot);
      return json::prewritten(text);
    });
  });

  table.add("git_head", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_read(context, target, [](const GitCall& call) {
      return json::encode(read_git_head(call.git, call.target, call.workspace_folder));
    });
  });

  table.add("git_detect", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_read(context, target, [](const GitCall& call) {
      return json::encode(detect_git_repository(call.git, call.target, call.workspace_folder));
    });
  });

  table.add("git_diff", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto relative_path = args.get<std::string>("relativePath");
    const auto staged = args.get<bool>("staged");
    const auto untracked = args.get<bool>("untracked");
    return run_git_read(context, target, [&](const GitCall& call) {
      return json::encode(load_git_diff(call.git, call.target, call.workspace_folder, relative_path, staged, untracked));
    });
  });

  table.add("git_blame", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto relative_path = args.get<std::string>("relativePath");
    return run_git_read(context, target, [&](const GitCall& call) {
      return json::encode(load_git_blame(call.git, call.target, call.workspace_folder, relative_path));
    });
  });

  table.add("git_history", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    const auto limit = args.get<std::uint16_t>("limit");
    return run_git_read(context, target, [&](const GitCall& call) {
      return json::encode(load_git_history(call.git, call.target, call.workspace_folder, limit));
    });
  });

  table.add("git_branches", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto target = decode_git_target(args);
    return run_git_read(context, target, [](const GitCall& call) {
      return json::encode(list_git_branches(call.git, call.target, call.workspace_folder));
    });
  });

  table.add("git_commit_details", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto target = decode_git_target(args);
              const auto hash = args.get<std::string>("hash");
              const auto relative_path = args.get<std::optional<std::string>>("relativePath");
              return run_git_read(context, target, [&](const GitCall& call) {
                return json::encode(
                    load_git_commit_details(call.git, call.target, call.workspace_folder, hash, relative_path));
              });
            });
}

}  // namespace qv
