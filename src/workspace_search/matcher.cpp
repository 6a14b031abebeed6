#include "workspace_search/matcher.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "place/place.h"
#include "text/digest.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kLookAround = "look-around, including look-ahead and look-behind, is not supported";
constexpr std::string_view kBackReference = "backreferences are not supported";
constexpr std::string_view kRecursion =
    "recursion, subroutine calls, conditionals, callouts and backtracking verbs are not supported";

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(std::min(at, text.size())).starts_with(prefix);
}

// Search patterns keep to what a linear-time engine offers: PCRE2 would
// accept look-around, back-references and the other backtracking-only
// constructs, so they are refused here before compiling. Returns the
// description of the first such construct.
std::optional<std::string_view> unsupported_construct(std::string_view p) {
  const std::size_t n = p.size();
  std::size_t i = 0;
  bool in_class = false;
  std::size_t class_start = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;  // PCRE2 reports the dangling escape
      const char d = p[i + 1];
      if (d == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      if (!in_class) {
        if (d >= '1' && d <= '9') return kBackReference;
        if (d == 'g' || d == 'k') return kBackReference;
        if (d == 'K') return kLookAround;
      }
      i += d == 'c' ? 3 : 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && starts_with(p, i + 1, ":")) {
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          i = end + 2;
          continue;
        }
      }
      if (c == ']' && i > class_start) in_class = false;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      ++i;
      if (i < n && p[i] == '^') ++i;
      class_start = i;
      if (i < n && p[i] == ']') ++i;  // a leading "]" is literal
      continue;
    }
    if (c == '(' && starts_with(p, i + 1, "*")) {
      static constexpr std::string_view kAssertions[] = {
          "pla:", "plb:", "nla:", "nlb:", "napla:", "naplb:", "positive_look", "negative_look", "non_atomic_positive_look"};
      for (const std::string_view name : kAssertions) {
        if (starts_with(p, i + 2, name)) return kLookAround;
      }
      return kRecursion;
    }
    if (c == '(' && starts_with(p, i + 1, "?")) {
      const std::size_t k = i + 2;
      if (starts_with(p, k, "=") || starts_with(p, k, "!") || starts_with(p, k, "<=") || starts_with(p, k, "<!") ||
          starts_with(p, k, "*") || starts_with(p, k, "<*")) {
        return kLookAround;
      }
      if (starts_with(p, k, "P=")) return kBackReference;
      if (starts_with(p, k, "P>") || starts_with(p, k, "&") || starts_with(p, k, "R") || starts_with(p, k, "(") ||
          starts_with(p, k, "C")) {
        return kRecursion;
      }
      if (k < n && (std::isdigit(static_cast<unsigned char>(p[k])) ||
                    ((p[k] == '+' || p[k] == '-') && k + 1 < n && std::isdigit(static_cast<unsigned char>(p[k + 1]))))) {
        return kRecursion;
      }
      if (starts_with(p, k, "#")) {
        const std::size_t end = p.find(')', k);
        i = end == std::string_view::npos ? n : end + 1;
        continue;
      }
    }
    ++i;
  }
  return std::nullopt;
}

bool has_uppercase(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUUppercase(c)) return true;
  }
  return false;
}

std::size_t utf8_char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::size_t scalars_in(std::string_view bytes) {
  std::size_t count = 0;
  for (const char ch : bytes) count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return count;
}

// Lines and their offsets, built once per text that has a hit.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text), table_(build_line_table(text)) {
    count_ = text.empty() ? 0 : (text.back() == '\n' ? table_.size() - 1 : table_.size());
  }
  const std::vector<std::size_t>& table() const { return table_; }
  std::size_t count() const { return count_; }
  std::string line(std::size_t i) const {
    if (i >= count_) return {};
    const std::size_t begin = table_[i];
    std::size_t end = i + 1 < table_.size() ? table_[i + 1] - 1 : text_.size();
    if (i + 1 < table_.size() && end > begin && text_[end - 1] == '\r') --end;
    return std::string(text_.substr(begin, end - begin));
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> table_;
  std::size_t count_ = 0;
};

}  // namespace

std::uint64_t effective_result_limit(const WorkspaceSearchOptions& options) {
  if (options.max_results == 0) return 1;
  return std::min(options.max_results, kMaxSearchResults);
}

std::size_t effective_context_lines(const WorkspaceSearchOptions& options) {
  return static_cast<std::size_t>(std::min(options.context_lines, kMaxContextLines));
}

std::uint64_t effective_max_file_size(const WorkspaceSearchOptions& options) {
  return std::clamp(options.max_file_size, kMinSearchFileSize, kMaxSearchFileSize);
}

SearchMatcher build_search_matcher(std::string_view query, const WorkspaceSearchOptions& options,
                                   MachineCode machine_code) {
  if (query.empty()) throw validation_error("Digite um termo para pesquisar.");
  std::string pattern;
  if (options.regex) {
    if (const auto refused = unsupported_construct(query)) {
      throw validation_error(fmt::format("Regex invalida: {}", *refused));
    }
    pattern = std::string(query);
  } else {
    pattern = search::escape_literal(query);
  }
  if (options.whole_word) pattern = "\\b(?:" + pattern + ")\\b";
  bool caseless = false;
  switch (options.case_mode) {
    case SearchCaseMode::Smart: caseless = !has_uppercase(query); break;
    case SearchCaseMode::Sensitive: caseless = false; break;
    case SearchCaseMode::Insensitive: caseless = true; break;
  }
  std::string error;
  auto regex = search::Regex::compile(
      pattern,
      search::RegexFlags{.caseless = caseless,
                         .multiline = true,
                         .dotall = options.multiline,
                         .ucp = true,
                         .jit = machine_code == MachineCode::Now},
      &error);
  if (!regex) throw validation_error(fmt::format("Regex invalida: {}", error));
  return SearchMatcher{std::move(*regex), search::required_literal(query, options.regex, caseless)};
}

void validate_search_query(std::string_view query, const WorkspaceSearchOptions& options) {
  // Only the syntax is checked: the search compiles its own matcher.
  (void)build_search_matcher(query, options, MachineCode::Later);
}

std::vector<std::size_t> build_line_table(std::string_view text) {
  std::vector<std::size_t> table{0};
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* at = begin;
  while (at < end) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (!found) break;
    at = static_cast<const char*>(found) + 1;
    table.push_back(static_cast<std::size_t>(at - begin));
  }
  return table;
}

std::pair<std::uint32_t, std::uint32_t> line_and_column(std::string_view text, const std::vector<std::size_t>& line_table,
                                                        std::size_t offset) {
  const auto after = std::upper_bound(line_table.begin(), line_table.end(), offset);
  const auto line = static_cast<std::size_t>(after - line_table.begin());
  const std::size_t start = line_table[line - 1];
  const std::size_t column = 1 + scalars_in(text.substr(start, offset - start));
  return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
}

void collect_valid_text_matches(std::string_view path, std::string_view relative_path, std::string_view text,
                                WorkspaceEntrySource source, const SearchMatcher& matcher,
                                const WorkspaceSearchOptions& options, WorkspaceSearchStats& stats,
                                std::vector<WorkspaceSearchMatch>& pending) {
  const std::uint64_t limit = effective_result_limit(options);
  const std::size_t context = effective_context_lines(options);
  std::optional<LineIndex> index;
  std::string hash;
  std::string shown_path;

  std::size_t start = 0;
  std::optional<std::size_t> last_end;
  while (start <= text.size()) {
    // A later match lies wholly at or after `start`, so it needs the
    // literal there too.
    if (matcher.literal && matcher.literal->find_in(text, start) == std::string_view::npos) break;
    const auto found = matcher.regex.find(text, start);
    if (!found) break;
    const auto [begin, end] = *found;
    if (begin == end && last_end == end) {
      // An empty match right where the previous one ended is not reported;
      // the scan moves one character on.
      if (begin >= text.size()) break;
      start = begin + utf8_char_length(static_cast<unsigned char>(text[begin]));
      continue;
    }
    if (stats.matches >= limit) break;
    if (!index) {
      index.emplace(text);
      hash = text::sha256_hex(text);
      shown_path = strip_verbatim_prefix(std::filesystem::path(std::string(path)));
    }
    const auto [line, column] = line_and_column(text, index->table(), begin);
    const auto [end_line, end_column] = line_and_column(text, index->table(), end);
    const std::size_t i = line - 1;
    WorkspaceSearchMatch match;
    match.path = shown_path;
    match.relative_path = std::string(relative_path);
    match.line = line;
    match.column = column;
    match.preview = index->line(i);
    for (std::size_t k = i > context ? i - context : 0; k < i; ++k) match.context_before.push_back(index->line(k));
    if (index->count() > 0) {
      const std::size_t last = std::min(i + context, index->count() - 1);
      for (std::size_t k = i + 1; k <= last; ++k) match.context_after.push_back(index->line(k));
    }
    match.ranges.push_back(SearchMatchRange{line, column, end_line, end_column, begin, end});
    match.source = source;
    match.snapshot_hash = hash;
    pending.push_back(std::move(match));
    ++stats.matches;
    last_end = end;
    start = end;
  }
}

void collect_text_matches(std::string_view path, std::string_view relative_path, std::string_view text,
                          WorkspaceEntrySource source, const SearchMatcher& matcher,
                          const WorkspaceSearchOptions& options, WorkspaceSearchStats& stats,
                          std::vector<WorkspaceSearchMatch>& pending) {
  // The engine never reads a broken sequence: a text that is not valid UTF-8
  // is searched in its repaired form.
  if (text::is_valid_utf8(text)) {
    collect_valid_text_matches(path, relative_path, text, source, matcher, options, stats, pending);
  } else {
    const std::string repaired = text::utf8_lossy(text);
    collect_valid_text_matches(path, relative_path, repaired, source, matcher, options, stats, pending);
  }
}

std::vector<WorkspaceSearchMatch> search_text_matches(std::string_view path, std::string_view relative_path,
                                                      std::string_view text, WorkspaceEntrySource source,
                                                      std::string_view query, const WorkspaceSearchOptions& options) {
  const SearchMatcher matcher = build_search_matcher(query, options);
  WorkspaceSearchStats stats;
  std::vector<WorkspaceSearchMatch> matches;
  collect_text_matches(path, relative_path, text, source, matcher, options, stats, matches);
  return matches;
}

std::string path_text(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::utf8_lossy(bytes);
}

std::string strip_verbatim_prefix(const std::filesystem::path& path) {
  std::string text = path_text(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

std::optional<std::filesystem::path> buffer_path_in_root(const std::filesystem::path& canonical_root,
                                                         std::string_view buffer_path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(std::string(buffer_path)), error);
  // A buffer for a file that is not on disk (yet) is taken in the form it was
  // sent; ".." segments are folded first so that they cannot climb out.
  if (error) resolved = std::filesystem::path(std::string(buffer_path)).lexically_normal();
  if (!resolved.is_absolute()) return std::nullopt;
  if (!absolute_path_is_within(canonical_root.native(), resolved.native())) return std::nullopt;
  return resolved;
}

}  // namespace qv
