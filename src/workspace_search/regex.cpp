#define PCRE2_CODE_UNIT_WIDTH 8
#include "workspace_search/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

namespace qv::search {

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Per-thread match state: reused across patterns, so a worker allocates it
// once. The JIT stack grows to 8 MiB for deeply nested patterns; the match
// limit stops a pathological pattern from spinning on one text forever.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;

  Scratch() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    if (context) pcre2_set_match_limit(context, 50'000'000);
    ensure(1);
  }
  ~Scratch() {
    if (data) pcre2_match_data_free(data);
    if (stack) pcre2_jit_stack_free(stack);
    if (context) pcre2_match_context_free(context);
  }
  void ensure(std::uint32_t wanted) {
    if (data && pairs >= wanted) return;
    if (data) pcre2_match_data_free(data);
    data = pcre2_match_data_create(wanted, nullptr);
    pairs = wanted;
  }
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

int run(const pcre2_code* code, bool jit, std::string_view subject, std::size_t start, Scratch& s) {
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (jit) return pcre2_jit_match(code, data, subject.size(), start, 0, s.data, s.context);
  return pcre2_match(code, data, subject.size(), start, PCRE2_NO_UTF_CHECK, s.data, s.context);
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, const RegexFlags& flags, std::string* error) {
  uint32_t options = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (flags.ucp) options |= PCRE2_UCP;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &code_error, &offset, context);
  pcre2_compile_context_free(context);
  if (!code) {
    if (error) {
      PCRE2_UCHAR buffer[256];
      const int length = pcre2_get_error_message(code_error, buffer, sizeof buffer);
      const std::string text = length > 0 ? std::string(reinterpret_cast<const char*>(buffer), length) : "erro";
      *error = fmt::format("{} at offset {}", text, offset);
    }
    return std::nullopt;
  }
  auto compiled = std::make_shared<Code>();
  compiled->code = code;
  compiled->jit = flags.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(compiled));
}

void Regex::add_machine_code() noexcept {
  if (!code_ || code_->jit) return;
  code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view subject, std::size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  Scratch& s = scratch();
  const int rc = run(code_->code, code_->jit, subject, start, s);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  return std::pair<std::size_t, std::size_t>(ovector[0], ovector[1]);
}

std::uint32_t Regex::capture_count() const {
  if (!code_) return 0;
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::uint32_t Regex::matched_group(std::string_view subject) const {
  if (!code_) return 0;
  Scratch& s = scratch();
  const std::uint32_t groups = capture_count();
  s.ensure(groups + 1);
  const int rc = run(code_->code, code_->jit, subject, 0, s);
  if (rc < 0) return 0;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  const std::uint32_t used = rc == 0 ? s.pairs : static_cast<std::uint32_t>(rc);
  for (std::uint32_t group = 1; group < used; ++group) {
    if (ovector[2 * group] != PCRE2_UNSET) return group;
  }
  return 0;
}

void append_code_point_escape(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    out.push_back(static_cast<char>(c));
  } else {
    out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      // Bytes of multi-byte characters pass through: they are literal in UTF mode.
      out.push_back(ch);
    } else if (c > 0x20 && c < 0x7F) {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{{{:x}}}", c);
    }
  }
  return out;
}

}  // namespace qv::search
