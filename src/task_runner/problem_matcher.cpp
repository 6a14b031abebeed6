#define PCRE2_CODE_UNIT_WIDTH 8
#include "task_runner/problem_matcher.h"

#include <pcre2.h>

#include <stdexcept>

#include "place/place.h"
#include "task_runner/workspace_files.h"
#include "text/unicode.h"

namespace qv {
namespace {

// Each line is matched while the run registry's write lock is held: the
// limit makes a pathological line give up (no match) instead of holding
// every run up.
constexpr std::uint32_t kProblemMatchLimit = 200000;

class ProblemPattern {
 public:
  explicit ProblemPattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (!code_) throw std::logic_error("problem pattern does not compile");
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~ProblemPattern() { pcre2_code_free(code_); }
  ProblemPattern(const ProblemPattern&) = delete;
  ProblemPattern& operator=(const ProblemPattern&) = delete;

  // The five groups' ranges; none for no match, a failed match or one over
  // the limit.
  bool match(std::string_view text, PCRE2_SIZE (&groups)[12]) const {
    thread_local MatchScratch scratch;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // Lines are decoded text: always valid UTF-8.
    const int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), 0, 0, scratch.data, scratch.context)
                        : pcre2_match(code_, subject, text.size(), 0, PCRE2_NO_UTF_CHECK, scratch.data, scratch.context);
    if (rc < 0) return false;
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(scratch.data);
    const int pairs = rc == 0 ? 6 : rc;
    for (int i = 0; i < 12; ++i) groups[i] = i < 2 * pairs ? vector[i] : PCRE2_UNSET;
    return true;
  }

 private:
  struct MatchScratch {
    MatchScratch() {
      context = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(context, kProblemMatchLimit);
      pcre2_set_depth_limit(context, kProblemMatchLimit);
      data = pcre2_match_data_create(6, nullptr);
    }
    ~MatchScratch() {
      pcre2_match_data_free(data);
      pcre2_match_context_free(context);
    }
    pcre2_match_context* context = nullptr;
    pcre2_match_data* data = nullptr;
  };

  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

const ProblemPattern& pattern_of(ProblemMatcherKind kind) {
  static const ProblemPattern generic(kGenericProblemPattern);
  static const ProblemPattern typescript(kTypescriptProblemPattern);
  return kind == ProblemMatcherKind::Typescript ? typescript : generic;
}

std::optional<std::uint32_t> read_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<ProblemMatch> match_problem_line(std::string_view text, ProblemMatcherKind kind, std::string_view root,
                                               bool remote) {
  if (kind == ProblemMatcherKind::None) return std::nullopt;
  // Both patterns need a ":" right after their numbers; most build output
  // has none, and a memchr settles those lines without running the pattern.
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  PCRE2_SIZE groups[12];
  if (!pattern_of(kind).match(text, groups)) return std::nullopt;
  const auto group = [&](int n) -> std::optional<std::string_view> {
    if (groups[2 * n] == PCRE2_UNSET) return std::nullopt;
    return text.substr(groups[2 * n], groups[2 * n + 1] - groups[2 * n]);
  };
  const std::string_view path_text = strip_quotes(text::trim_white_space(group(1).value_or("")));
  if (path_text.empty() || path_has_parent_segment(path_text)) return std::nullopt;

  // Over SSH and on this machine alike, paths are POSIX paths: absolute with
  // a leading "/", and containment is byte for byte.
  std::string resolved;
  if (path_text.front() == '/') {
    resolved = std::string(path_text);
  } else if (remote) {
    resolved = normalize_workspace_path(root, path_text);
  } else {
    std::string_view base = root;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    resolved = std::string(base);
    if (resolved.empty() || resolved.back() != '/') resolved += '/';
    resolved += path_text;
  }
  if (!absolute_path_is_within(root, resolved)) return std::nullopt;

  const std::optional<std::uint32_t> line = read_u32(group(2).value_or(""));
  const std::optional<std::uint32_t> column = read_u32(group(3).value_or(""));
  if (!line || !column) return std::nullopt;
  ProblemMatch match;
  match.path = std::move(resolved);
  match.line = *line == 0 ? 1 : *line;
  match.column = *column == 0 ? 1 : *column;
  if (const auto severity = group(4)) {
    std::string lower(*severity);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    match.severity = std::move(lower);
  }
  return match;
}

}  // namespace qv
