#include "codex/change_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "json/decode.h"
#include "json/json.h"

// The changes of a turn as the windows receive them; never read back.
template <>
struct qv::json::Codec<qv::CodexTurnFileChange> : qv::json::Record<qv::CodexTurnFileChange> {
  using T = qv::CodexTurnFileChange;
  static constexpr std::string_view name = "CodexTurnFileChange";
  static constexpr auto fields =
      std::tuple{Field{"path", &T::path},           Field{"displayPath", &T::display_path}, Field{"kind", &T::kind},
                 Field{"additions", &T::additions}, Field{"deletions", &T::deletions},      Field{"diff", &T::diff},
                 Field{"canOpen", &T::can_open},    Field{"revertible", &T::revertible}};
};

template <>
struct qv::json::Codec<qv::CodexTurnChange> : qv::json::Record<qv::CodexTurnChange> {
  using T = qv::CodexTurnChange;
  static constexpr std::string_view name = "CodexTurnChange";
  static constexpr auto fields = std::tuple{Field{"threadId", &T::thread_id},  Field{"turnId", &T::turn_id},
                                            Field{"files", &T::files},         Field{"additions", &T::additions},
                                            Field{"deletions", &T::deletions}, Field{"canRevert", &T::can_revert},
                                            Field{"reverted", &T::reverted}};
};

namespace qv {
namespace {

// Lines split at each line feed, one carriage return before it dropped; a
// final line feed starts no further line.
std::vector<std::string_view> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string_view> lines;
  if (!text) return lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(end + 1);
  }
  return lines;
}

struct Common {
  std::size_t prefix = 0;
  std::size_t suffix = 0;
};

Common common_of(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after) {
  Common common;
  const std::size_t shorter = std::min(before.size(), after.size());
  while (common.prefix < shorter && before[common.prefix] == after[common.prefix]) ++common.prefix;
  if (common.prefix == before.size()) return common;
  const std::size_t room = shorter - common.prefix;
  while (common.suffix < room && before[before.size() - 1 - common.suffix] == after[after.size() - 1 - common.suffix]) {
    ++common.suffix;
  }
  return common;
}

std::uint64_t minus_or_zero(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Entries that changed nothing and can be undone carry no information.
void drop_unchanged_file_changes(std::vector<CodexRecordedFileChange>& files) {
  std::erase_if(files,
                [](const CodexRecordedFileChange& file) { return file.revertible && file.before == file.after; });
}

}  // namespace

CodexTurnChangeRecord& CodexChangeTracker::ensure(State& state, const Key& key) {
  auto found = state.turns.find(key);
  if (found != state.turns.end()) return found->second;
  state.order.push_back(key);
  state.turns.emplace(key, CodexTurnChangeRecord{});
  while (state.order.size() > kCodexTrackedTurns) {
    state.turns.erase(state.order.front());
    state.order.pop_front();
  }
  return state.turns.at(key);
}

void CodexChangeTracker::record_turn_diff(const std::string& thread_id, const std::string& turn_id,
                                          const std::string& workspace_folder, const std::string& diff) {
  if (diff.empty() || diff.size() > kCodexMaxTurnDiffBytes) return;
  auto state = state_.lock();
  CodexTurnChangeRecord& record = ensure(*state, {thread_id, turn_id});
  record.workspace_folder = workspace_folder;
  record.diff = diff;
  record.reverted = false;
}

CodexTurnChange CodexChangeTracker::record_tool_change(const std::string& thread_id, const std::string& turn_id,
                                                       const CodexRemoteFileChange& change) {
  auto state = state_.lock();
  CodexTurnChangeRecord& record = ensure(*state, {thread_id, turn_id});
  record.profile_id = change.profile_id;
  record.remote_root = change.remote_root;
  record.reverted = false;
  // One entry per file of one server: the same path on another server is
  // another file.
  const auto same = std::find_if(record.files.begin(), record.files.end(), [&](const CodexRecordedFileChange& file) {
    return file.path == change.path && file.profile_id == change.profile_id;
  });
  if (same != record.files.end()) {
    same->after = change.after;
    same->remote_root = change.remote_root;
    same->revertible = same->revertible && change.revertible;
  } else {
    record.files.push_back(CodexRecordedFileChange{change.path, change.before, change.after, change.revertible,
                                                   change.profile_id, change.remote_root});
  }
  drop_unchanged_file_changes(record.files);
  return summarize_turn_files(thread_id, turn_id, record);
}

std::optional<CodexTurnChangeRecord> CodexChangeTracker::lookup(const std::string& thread_id,
                                                                const std::string& turn_id) {
  auto state = state_.lock();
  const auto found = state->turns.find({thread_id, turn_id});
  if (found == state->turns.end()) return std::nullopt;
  return found->second;
}

void CodexChangeTracker::mark_reverted(const std::string& thread_id, const std::string& turn_id) {
  auto state = state_.lock();
  const auto found = state->turns.find({thread_id, turn_id});
  if (found != state->turns.end()) found->second.reverted = true;
}

void CodexChangeTracker::forget_thread(const std::string& thread_id) {
  auto state = state_.lock();
  std::erase_if(state->turns, [&](const auto& entry) { return entry.first.first == thread_id; });
  std::erase_if(state->order, [&](const Key& key) { return key.first == thread_id; });
}

std::pair<std::uint64_t, std::uint64_t> count_line_changes(const std::optional<std::string>& before,
                                                           const std::optional<std::string>& after) {
  const auto b = lines_of(before);
  const auto a = lines_of(after);
  const Common common = common_of(b, a);
  const std::size_t kept = common.prefix + common.suffix;
  return {minus_or_zero(a.size(), kept), minus_or_zero(b.size(), kept)};
}

std::string render_file_diff(const std::string& path, const std::optional<std::string>& before,
                             const std::optional<std::string>& after) {
  const auto b = lines_of(before);
  const auto a = lines_of(after);
  const Common common = common_of(b, a);
  const std::size_t p = common.prefix;
  const std::size_t c = p < 3 ? 0 : p - 3;
  const std::size_t old_end = b.size() - common.suffix;
  const std::size_t new_end = a.size() - common.suffix;
  const std::size_t trail = std::min(a.size(), new_end + 3);
  std::string out = fmt::format("--- {}\n+++ {}\n", before ? path : "/dev/null", after ? path : "/dev/null");
  out += fmt::format("@@ -{},{} +{},{} @@\n", c + 1, (old_end - c) + (trail - new_end), c + 1, trail - c);
  for (std::size_t i = c; i < p; ++i) fmt::format_to(std::back_inserter(out), " {}\n", b[i]);
  for (std::size_t i = p; i < old_end; ++i) fmt::format_to(std::back_inserter(out), "-{}\n", b[i]);
  for (std::size_t i = p; i < new_end; ++i) fmt::format_to(std::back_inserter(out), "+{}\n", a[i]);
  for (std::size_t i = new_end; i < trail; ++i) fmt::format_to(std::back_inserter(out), " {}\n", a[i]);
  return out;
}

CodexTurnChange summarize_turn_files(const std::string& thread_id, const std::string& turn_id,
                                     const CodexTurnChangeRecord& record) {
  CodexTurnChange change;
  change.thread_id = thread_id;
  change.turn_id = turn_id;
  bool all_revertible = true;
  for (const CodexRecordedFileChange& file : record.files) {
    std::string root = file.remote_root.empty() ? std::string("/") : file.remote_root;
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::size_t start = 0;
    if (!root.empty() && file.path.compare(0, root.size(), root) == 0) start = root.size();
    while (start < file.path.size() && file.path[start] == '/') ++start;
    CodexTurnFileChange entry;
    entry.path = file.path;
    entry.display_path = start >= file.path.size() ? file.path : file.path.substr(start);
    entry.kind = file.before && !file.after ? "delete" : (!file.before && file.after ? "add" : "update");
    std::tie(entry.additions, entry.deletions) = count_line_changes(file.before, file.after);
    entry.diff = render_file_diff(file.path, file.before, file.after);
    entry.can_open = file.after.has_value();
    entry.revertible = file.revertible;
    all_revertible = all_revertible && file.revertible;
    change.additions += entry.additions;
    change.deletions += entry.deletions;
    change.files.push_back(std::move(entry));
  }
  change.reverted = record.reverted;
  change.can_revert = !record.reverted && !record.files.empty() && all_revertible;
  return change;
}

Json serialize_codex_turn_change(const CodexTurnChange& change) { return json::encode(change); }

}  // namespace qv
