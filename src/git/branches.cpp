#include "git/branches.h"

#include <charconv>

#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {

std::uint32_t parse_git_track_count(std::string_view track, std::string_view key) {
  const std::size_t first = track.find_first_not_of("[]");
  if (first == std::string_view::npos) return 0;
  track = track.substr(first, track.find_last_not_of("[]") - first + 1);
  std::size_t start = 0;
  while (start <= track.size()) {
    std::size_t comma = track.find(',', start);
    if (comma == std::string_view::npos) comma = track.size();
    const std::string_view piece = text::trim_white_space(track.substr(start, comma - start));
    start = comma + 1;
    if (!piece.starts_with(key)) continue;
    std::string_view digits = piece.substr(key.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
  }
  return 0;
}

std::optional<GitBranchEntry> parse_git_branch_line(std::string_view line) {
  std::string_view fields[5];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 5) {
    const std::size_t unit = line.find('\x1f', start);
    fields[count++] = line.substr(start, unit == std::string_view::npos ? unit : unit - start);
    if (unit == std::string_view::npos) break;
    start = unit + 1;
  }
  if (count < 5) return std::nullopt;
  // The symbolic head of a remote ("origin/HEAD").
  if (fields[1].size() >= 5 && fields[1].ends_with("/HEAD")) return std::nullopt;
  GitBranchEntry entry;
  entry.name = std::string(fields[1]);
  entry.current = text::trim_white_space(fields[2]) == "*";
  entry.remote = fields[0].starts_with("refs/remotes/");
  if (!fields[3].empty()) entry.upstream = std::string(fields[3]);
  entry.ahead = parse_git_track_count(fields[4], "ahead ");
  entry.behind = parse_git_track_count(fields[4], "behind ");
  return entry;
}

std::vector<GitBranchEntry> parse_git_branch_list(std::string_view text) {
  std::vector<GitBranchEntry> entries;
  for (const std::string_view line : split_git_lines(text)) {
    if (std::optional<GitBranchEntry> entry = parse_git_branch_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<GitBranchEntry> list_git_branches(const GitContext& git, const Place& target,
                                              std::string_view workspace_folder) {
  const Place repository_target = open_git_repository(git, workspace_folder, target);
  const GitRepository repository = locate_git_repository(git, repository_target);
  const CommandOutput output = repository->run(
      {"for-each-ref",
       "--format=%(refname)%1f%(refname:short)%1f%(HEAD)%1f%(upstream:short)%1f%(upstream:track)", "refs/heads",
       "refs/remotes"},
      kGitCommandWait);
  git_failure_message(output, "listar as branches");
  return parse_git_branch_list(git_output_text(output.stdout_bytes));
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitBranchEntry> {
  using Form = Record<qv::GitBranchEntry, JsonForm>;
  static constexpr std::string_view name = "GitBranchEntry";
  static constexpr auto fields = std::tuple{qv::json::Field{"name", &qv::GitBranchEntry::name},
                                            qv::json::Field{"current", &qv::GitBranchEntry::current},
                                            qv::json::Field{"remote", &qv::GitBranchEntry::remote},
                                            qv::json::Field{"upstream", &qv::GitBranchEntry::upstream},
                                            qv::json::Field{"ahead", &qv::GitBranchEntry::ahead},
                                            qv::json::Field{"behind", &qv::GitBranchEntry::behind}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitBranchEntry)

}  // namespace qv::json
