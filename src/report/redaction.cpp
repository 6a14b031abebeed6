#include "report/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "text/utf8.h"

namespace qv {
namespace {

// One pattern compiled once per process (function-local statics are
// initialised once even when several threads ask first) and shared read-only.
class RedactionPattern {
 public:
  RedactionPattern(std::string_view pattern, std::string_view what) {
    int error_code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error_code, &offset, nullptr);
    // The patterns are fixed: a failure is a fault of this program.
    if (code_ == nullptr) throw std::logic_error(std::string(what));
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  RedactionPattern(const RedactionPattern&) = delete;
  RedactionPattern& operator=(const RedactionPattern&) = delete;
  ~RedactionPattern() { pcre2_code_free(code_); }

  // Every non-overlapping match, left to right, replaced; the text itself
  // when nothing matched or the engine refused the subject.
  std::string replace_all(std::string text, std::string_view replacement) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const int found =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    if (found < 0) return text;
    PCRE2_SIZE size = text.size() * 2 + 64;
    std::string out;
    for (int attempt = 0; attempt < 2; ++attempt) {
      out.assign(size, '\0');
      PCRE2_SIZE out_size = size;
      const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data.get(), nullptr,
                                      reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_size);
      if (rc >= 0) {
        out.resize(out_size);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return text;
      size = out_size;
    }
    return text;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const RedactionPattern& authorization_values() {
  static const RedactionPattern pattern(R"((?i)\b(authorization\s*[:=]\s*)(bearer|basic)\s+[^\s,;]+)",
                                        "regex de Authorization válida");
  return pattern;
}
const RedactionPattern& named_secrets() {
  static const RedactionPattern pattern(
      R"((?i)\b(password|passphrase|token|api[_-]?key|client[_-]?secret|secret[_-]?access[_-]?key|private[_-]?key)\b(\s*[:=]\s*)("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;]+))",
      "regex de secrets nomeados válida");
  return pattern;
}
// A header line that carries credentials whatever its scheme (Token, Digest,
// a bare key) or a session (cookies): the whole value goes, up to the line's
// end. A Bearer or Basic value already redacted keeps its scheme.
const RedactionPattern& credential_headers() {
  static const RedactionPattern pattern(
      R"((?i)\b((?:proxy-)?authorization|(?:set-)?cookie)([ \t]*[:=][ \t]*)(?!(?:bearer|basic)[ \t]+\[REDACTED\])\S[^\r\n]*)",
      "regex de cabeçalhos de credenciais válida");
  return pattern;
}
// NAME=value settings (environment variables, configuration lines) whose
// name holds a word that marks a secret anywhere in it: DB_PASSWORD,
// AWS_SECRET_ACCESS_KEY, GITHUB_TOKEN. A name is matched from its first
// character only and taken whole at once, so a long run of name characters
// costs one pass, not one per position.
const RedactionPattern& secret_settings() {
  static const RedactionPattern pattern(
      R"((?i)(?<![\w.-])((?=[\w.-]*?(?:password|passwd|passphrase|secret|token|api[_-]?key|private[_-]?key|access[_-]?key|credential))[\w.-]++)([ \t]*[:=][ \t]*)("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;]+))",
      "regex de variáveis secretas válida");
  return pattern;
}
const RedactionPattern& url_credentials() {
  static const RedactionPattern pattern(R"((?i)\b([a-z][a-z0-9+.-]*://)([^/\s:@]+):([^@\s/]+)@)",
                                        "regex de credenciais em URL válida");
  return pattern;
}
const RedactionPattern& json_web_tokens() {
  static const RedactionPattern pattern(R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{8,}\b)",
                                        "regex JWT válida");
  return pattern;
}
// Long-term (AKIA) and temporary (ASIA) access key identifiers.
const RedactionPattern& aws_access_keys() {
  static const RedactionPattern pattern(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "regex de access key válida");
  return pattern;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact_report_text(std::string_view text, std::string_view home) {
  // The engine reads UTF-8; anything else is first made so.
  std::string out = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  out = authorization_values().replace_all(std::move(out), "$1$2 [REDACTED]");
  out = credential_headers().replace_all(std::move(out), "$1$2[REDACTED]");
  out = named_secrets().replace_all(std::move(out), "$1$2[REDACTED]");
  out = secret_settings().replace_all(std::move(out), "$1$2[REDACTED]");
  out = url_credentials().replace_all(std::move(out), "$1[REDACTED]@");
  out = json_web_tokens().replace_all(std::move(out), "[REDACTED_JWT]");
  out = aws_access_keys().replace_all(std::move(out), "[REDACTED_AWS_KEY]");
  if (!home.empty() && home != "/" && text::is_valid_utf8(home)) {
    replace_every(out, home, "%USERPROFILE%");
    // The backslash form that Windows-style paths in a text would carry.
    std::string backslashed(home);
    for (char& c : backslashed) {
      if (c == '/') c = '\\';
    }
    replace_every(out, backslashed, "%USERPROFILE%");
  }
  return out;
}

std::string redact_report_text(std::string_view text) {
  const char* home = std::getenv("HOME");
  return redact_report_text(text, home == nullptr ? std::string_view() : std::string_view(home));
}

}  // namespace qv
