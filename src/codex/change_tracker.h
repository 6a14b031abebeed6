// What each agent turn changed, kept in memory for showing and undoing it:
// the turn's last reported diff with the local folder it applies to, and for
// remote files the content before the turn first touched each and after it
// last did. Each remote file keeps the server profile and root it was changed
// on, so a turn that touched two servers restores every file on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/sync.h"

namespace qv {

// The turns kept; the oldest goes when a newer one is recorded.
inline constexpr std::size_t kCodexTrackedTurns = 64;
// The largest diff kept for a turn.
inline constexpr std::size_t kCodexMaxTurnDiffBytes = 8 * 1024 * 1024;

struct CodexRecordedFileChange {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool revertible = false;
  std::string profile_id;
  std::string remote_root;
};

struct CodexTurnChangeRecord {
  std::optional<std::string> workspace_folder;
  std::optional<std::string> diff;
  // Of the last recorded remote change.
  std::optional<std::string> profile_id;
  std::optional<std::string> remote_root;
  std::vector<CodexRecordedFileChange> files;
  bool reverted = false;
};

struct CodexTurnFileChange {
  std::string path;
  std::string display_path;
  std::string kind;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::string diff;
  bool can_open = false;
  bool revertible = false;
};

struct CodexTurnChange {
  std::string thread_id;
  std::string turn_id;
  std::vector<CodexTurnFileChange> files;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool can_revert = false;
  bool reverted = false;
};

struct CodexRemoteFileChange {
  std::string profile_id;
  std::string remote_root;
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool revertible = false;
};

class CodexChangeTracker {
 public:
  void record_turn_diff(const std::string& thread_id, const std::string& turn_id, const std::string& workspace_folder,
                        const std::string& diff);
  CodexTurnChange record_tool_change(const std::string& thread_id, const std::string& turn_id,
                                     const CodexRemoteFileChange& change);
  std::optional<CodexTurnChangeRecord> lookup(const std::string& thread_id, const std::string& turn_id);
  void mark_reverted(const std::string& thread_id, const std::string& turn_id);
  void forget_thread(const std::string& thread_id);

 private:
  using Key = std::pair<std::string, std::string>;
  struct State {
    std::map<Key, CodexTurnChangeRecord> turns;
    std::deque<Key> order;
  };
  static CodexTurnChangeRecord& ensure(State& state, const Key& key);

  Guarded<State> state_{"lock de alterações do Codex envenenado"};
};

// (additions, deletions) between two contents, over the one changed region.
std::pair<std::uint64_t, std::uint64_t> count_line_changes(const std::optional<std::string>& before,
                                                           const std::optional<std::string>& after);
// A single-hunk unified diff with three lines of context.
std::string render_file_diff(const std::string& path, const std::optional<std::string>& before,
                             const std::optional<std::string>& after);
CodexTurnChange summarize_turn_files(const std::string& thread_id, const std::string& turn_id,
                                     const CodexTurnChangeRecord& record);
Json serialize_codex_turn_change(const CodexTurnChange& change);

}  // namespace qv
