#include "color_profiles/validation.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kColorTokenIdPattern = R"(^[a-z][a-zA-Z0-9-]*(\.[a-z][a-zA-Z0-9-]*)+$)";
// "\s" is spelt as the White_Space property: PCRE2's \s under UCP also
// matches U+180E, which Unicode no longer counts as white space.
constexpr std::string_view kColorValuePattern =
    R"(^(#[0-9a-fA-F]{3,8}|(rgb|rgba|hsl|hsla)\([0-9a-zA-Z.%,\p{White_Space}/]{1,64}\)|[a-zA-Z]{3,20})$)";

constexpr std::array<std::string_view, 38> kNamedColors = {
    "transparent", "currentcolor", "black",  "white",  "red",    "green",     "blue",      "yellow",
    "orange",      "purple",       "gray",   "grey",   "silver", "maroon",    "navy",      "teal",
    "olive",       "lime",         "aqua",   "fuchsia", "pink",  "brown",     "gold",      "indigo",
    "violet",      "coral",        "salmon", "khaki",  "crimson", "chocolate", "tomato",   "orchid",
    "plum",        "turquoise",    "beige",  "ivory",  "lavender", "azure",
};

// A pattern compiled once per process and shared read-only; each match
// brings its own match data, so any thread may use it.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // DOLLAR_ENDONLY: "$" matches only at the very end, never before a final
    // line break.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error_code, message, sizeof message);
      throw std::logic_error("invalid colour pattern: " + std::string(reinterpret_cast<const char*>(message)));
    }
    // The interpreter serves when JIT is not available on this machine.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  bool matches(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    // Invalid UTF-8 is refused by the match itself (a negative result).
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& token_id_pattern() {
  static const Pattern pattern(kColorTokenIdPattern);
  return pattern;
}

const Pattern& value_pattern() {
  static const Pattern pattern(kColorValuePattern);
  return pattern;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void validate_color_profile_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) throw validation_error("Informe um nome para o perfil.");
  if (text::scalar_count(trimmed) > kMaxColorProfileNameChars) throw validation_error("O nome do perfil é muito longo.");
}

bool is_valid_color_token_id(std::string_view id) {
  return id.size() <= kMaxColorTokenIdBytes && token_id_pattern().matches(id);
}

bool is_safe_color_value(std::string_view value) {
  if (value.empty() || value.size() > kMaxColorValueBytes) return false;
  if (text::trim_white_space(value).size() != value.size()) return false;
  if (!value_pattern().matches(value)) return false;
  if (value.front() == '#') {
    const std::size_t length = value.size();
    if (length != 4 && length != 5 && length != 7 && length != 9) return false;
    for (char c : value.substr(1)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  for (std::string_view prefix : {"rgb(", "rgba(", "hsl(", "hsla("}) {
    if (value.starts_with(prefix)) return true;
  }
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view named : kNamedColors) {
    if (lower == named) return true;
  }
  return false;
}

SanitizedColorMap sanitize_color_map(const ColorMap& map) {
  SanitizedColorMap out;
  std::size_t examined = 0;
  for (const auto& [id, value] : map) {
    if (examined++ == kMaxColorTokensPerMode) break;
    if (!is_valid_color_token_id(id)) {
      out.unknown_token_ids.push_back(id);
    } else if (is_safe_color_value(value)) {
      out.accepted.emplace_hint(out.accepted.end(), id, value);
    } else {
      out.invalid_value_ids.push_back(id);
    }
  }
  return out;
}

ColorModeColors validate_color_tokens(const ColorModeColors& colors) {
  SanitizedColorMap light = sanitize_color_map(colors.light);
  SanitizedColorMap dark = sanitize_color_map(colors.dark);
  if (!light.unknown_token_ids.empty() || !dark.unknown_token_ids.empty()) {
    throw validation_error("Um ou mais tokens de cor têm identificador inválido.");
  }
  if (!light.invalid_value_ids.empty() || !dark.invalid_value_ids.empty()) {
    throw validation_error("Um ou mais valores de cor não são seguros ou válidos.");
  }
  return ColorModeColors{std::move(light.accepted), std::move(dark.accepted)};
}

}  // namespace qv
