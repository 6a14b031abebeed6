#include "git/history.h"

#include <algorithm>

#include "json/declared_forms.h"

namespace qv {
namespace {

std::string_view trim_line_ends(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<GitHistoryEntry> split_git_history_records(std::string_view text) {
  std::vector<GitHistoryEntry> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\x1e', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = trim_line_ends(text.substr(start, end - start));
    start = end + 1;
    std::string_view fields[6];
    std::size_t count = 0;
    std::size_t field_start = 0;
    for (;;) {
      const std::size_t unit = record.find('\x1f', field_start);
      const std::string_view field = record.substr(field_start, unit == std::string_view::npos ? unit : unit - field_start);
      if (count < 6) fields[count] = field;
      ++count;
      if (unit == std::string_view::npos) break;
      field_start = unit + 1;
    }
    if (count != 6) continue;
    entries.push_back(GitHistoryEntry{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                      std::string(fields[3]), std::string(fields[4]), std::string(fields[5])});
  }
  return entries;
}

std::vector<GitHistoryEntry> load_git_history(const GitContext& git, const Place& target,
                                              std::string_view workspace_folder, std::uint16_t limit) {
  const Place repository_target = open_git_repository(git, workspace_folder, target);
  const unsigned clamped = std::clamp<unsigned>(limit, 1, 200);
  const std::vector<std::string> args{"log", "-n" + std::to_string(clamped), "--date=iso-strict",
                                      "--format=%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1e"};
  const GitRepository repository =
      locate_git_repository(git, repository_target, [&](const std::filesystem::path&) {
        return std::vector<std::vector<std::string>>{args};
      });
  const CommandOutput output = repository->run(args, kGitCommandWait);
  if (output.exit_code == 0) return split_git_history_records(git_output_text(output.stdout_bytes));
  const std::string detail = sanitized_git_text(output);
  // A repository without commits, or a HEAD that does not resolve.
  if (detail.find("does not have any commits yet") != std::string::npos ||
      detail.find("unknown revision") != std::string::npos) {
    return {};
  }
  git_failure_message(output, "carregar o histórico");
  return {};
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitHistoryEntry> {
  using Form = Record<qv::GitHistoryEntry, JsonForm>;
  static constexpr std::string_view name = "GitHistoryEntry";
  static constexpr auto fields = std::tuple{qv::json::Field{"hash", &qv::GitHistoryEntry::hash},
                                            qv::json::Field{"shortHash", &qv::GitHistoryEntry::short_hash},
                                            qv::json::Field{"authorName", &qv::GitHistoryEntry::author_name},
                                            qv::json::Field{"authorEmail", &qv::GitHistoryEntry::author_email},
                                            qv::json::Field{"authoredAt", &qv::GitHistoryEntry::authored_at},
                                            qv::json::Field{"subject", &qv::GitHistoryEntry::subject}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitHistoryEntry)

}  // namespace qv::json
