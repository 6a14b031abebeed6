#include "remote_search/grep_lines.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "place/process.h"
#include "remote_search/remote_engine.h"
#include "text/shell_quote.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::uint64_t kMaxRemoteResults = 100000;
constexpr std::uint64_t kMinRgFileSize = 1024;
constexpr std::uint64_t kMaxRgFileSize = 52428800;
constexpr std::string_view kSkippedFolders[] = {".git", "node_modules", "target", "dist", "build", "vendor"};

std::string join_words(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  return line;
}

// "-F", "-w" and "-i" as git grep and grep both spell them.
void append_grep_matching_flags(std::vector<std::string>& words, std::string_view query,
                                const WorkspaceSearchOptions& options) {
  if (!options.regex) words.emplace_back("-F");
  if (options.whole_word) words.emplace_back("-w");
  const bool ignore_case = options.case_mode == SearchCaseMode::Insensitive ||
                           (options.case_mode == SearchCaseMode::Smart && !query_has_uppercase(query));
  if (ignore_case) words.emplace_back("-i");
  words.emplace_back("-e");
  words.push_back(text::shell_quote(query));
  words.emplace_back("--");
}

std::string in_folder(std::string_view root, const std::vector<std::string>& words) {
  return place_shell_line(root, join_words(words));
}

}  // namespace

bool query_has_uppercase(std::string_view query) {
  std::size_t offset = 0;
  while (offset < query.size()) {
    const std::size_t valid = text::valid_utf8_prefix(query.substr(offset));
    const std::string_view run = query.substr(offset, valid);
    std::size_t i = 0;
    while (i < run.size()) {
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(run.data()), i, static_cast<std::int32_t>(run.size()), c);
      if (c >= 0 && u_isUUppercase(c)) return true;
    }
    offset += valid == 0 ? 1 : valid;
  }
  return false;
}

std::uint64_t remote_result_limit(const WorkspaceSearchOptions& options) {
  return std::clamp<std::uint64_t>(options.max_results, 1, kMaxRemoteResults);
}

std::string build_remote_rg_command(std::string_view root, std::string_view query,
                                    const WorkspaceSearchOptions& options) {
  std::vector<std::string> words{"\"$quorvalent_rg\"", "--json", "--line-number", "--column", "--color=never"};
  words.push_back(
      fmt::format("--max-filesize={}", std::clamp<std::uint64_t>(options.max_file_size, kMinRgFileSize, kMaxRgFileSize)));
  if (!options.regex) words.emplace_back("--fixed-strings");
  if (options.whole_word) words.emplace_back("--word-regexp");
  switch (options.case_mode) {
    case SearchCaseMode::Smart: words.emplace_back("--smart-case"); break;
    case SearchCaseMode::Sensitive: words.emplace_back("--case-sensitive"); break;
    case SearchCaseMode::Insensitive: words.emplace_back("--ignore-case"); break;
  }
  if (options.multiline) {
    words.emplace_back("--multiline");
    words.emplace_back("--multiline-dotall");
  }
  if (options.search_hidden) words.emplace_back("--hidden");
  if (!options.use_ignore_files) words.emplace_back("--no-ignore");
  for (const std::string& pattern : options.include) {
    words.emplace_back("-g");
    words.push_back(text::shell_quote(pattern));
  }
  for (const std::string& pattern : options.exclude) {
    words.emplace_back("-g");
    words.push_back(text::shell_quote("!" + pattern));
  }
  words.emplace_back("--");
  words.push_back(text::shell_quote(query));
  words.emplace_back(".");
  // 126 tells a root that cannot be entered from a missing rg (127) and from
  // rg's own statuses.
  return place_shell_line(root,
                          fmt::format("{} || {{ printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }}; {}",
                                      kRemoteRgProbeScript, join_words(words)),
                          PlaceCdFailure::Exit126);
}

std::string build_remote_git_grep_command(std::string_view root, std::string_view query,
                                          const WorkspaceSearchOptions& options) {
  // -z ends each name with a NUL and prints it as it is: names may hold
  // colons and line breaks, and git would otherwise quote unusual ones.
  std::vector<std::string> words{"git grep -n -I -z"};
  append_grep_matching_flags(words, query, options);
  return in_folder(root, words);
}

std::string build_remote_find_grep_command(std::string_view root, std::string_view query,
                                           const WorkspaceSearchOptions& options) {
  // --null ends each name with a NUL, so that a colon or a line break in a
  // name cannot pass for the separator.
  std::vector<std::string> words{"grep -rn -I --null"};
  for (std::string_view folder : kSkippedFolders) words.push_back("--exclude-dir=" + text::shell_quote(folder));
  append_grep_matching_flags(words, query, options);
  words.emplace_back(".");
  return in_folder(root, words);
}

}  // namespace qv
