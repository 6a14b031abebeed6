#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <stdexcept>

#include "text/utf8.h"

namespace qv::text {
namespace {

// "" names the root locale (nullptr would mean the process default), so the
// result never depends on the user's language settings.
constexpr const char* kRootLocale = "";

using Utf8CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

std::string map_case(std::string_view utf8, Utf8CaseMapping mapping) {
  // ICU measures strings in int32_t.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for case mapping");
  std::string out;
  out.reserve(utf8.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  mapping(kRootLocale, 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
  return out;
}

// Length of the sequence announced by a UTF-8 lead byte, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes `sequence` when it is exactly one valid UTF-8 character.
bool decode_one(std::string_view sequence, char32_t& c) {
  if (sequence.empty() || sequence_length(static_cast<unsigned char>(sequence[0])) != sequence.size() ||
      !is_valid_utf8(sequence)) {
    return false;
  }
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  c = static_cast<unsigned char>(sequence[0]) & kLeadMask[sequence.size()];
  for (std::size_t k = 1; k < sequence.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, &icu::CaseMap::utf8ToLower); }

std::string to_upper(std::string_view utf8) { return map_case(utf8, &icu::CaseMap::utf8ToUpper); }

bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start_white_space(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(utf8[start]));
    char32_t c;
    if (length == 0 || !decode_one(utf8.substr(start, length), c) || !is_white_space(c)) break;
    start += length;
  }
  return utf8.substr(start);
}

std::string_view trim_end_white_space(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    // Step back over continuation bytes to the lead byte of the last character.
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(utf8[lead]) & 0xC0) == 0x80) --lead;
    char32_t c;
    if (!decode_one(utf8.substr(lead, end - lead), c) || !is_white_space(c)) break;
    end = lead;
  }
  return utf8.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  std::size_t word_start = std::string_view::npos;
  while (at < utf8.size()) {
    std::size_t length = sequence_length(static_cast<unsigned char>(utf8[at]));
    char32_t c = 0;
    const bool blank =
        length != 0 && at + length <= utf8.size() && decode_one(utf8.substr(at, length), c) && is_white_space(c);
    if (length == 0 || at + length > utf8.size()) length = 1;
    if (blank) {
      if (word_start != std::string_view::npos) words.push_back(utf8.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at += length;
  }
  if (word_start != std::string_view::npos) words.push_back(utf8.substr(word_start));
  return words;
}

std::string_view trim_white_space(std::string_view utf8) { return trim_end_white_space(trim_start_white_space(utf8)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lookalike_fold(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to fold");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFKC case folding unavailable: ") + u_errorName(status));
  const icu::UnicodeString folded = fold->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFKC case folding failed: ") + u_errorName(status));
  // The checker is immutable once opened, so one serves every thread.
  static USpoofChecker* const checker = [] {
    UErrorCode open_status = U_ZERO_ERROR;
    USpoofChecker* opened = uspoof_open(&open_status);
    if (U_FAILURE(open_status)) {
      throw std::runtime_error(std::string("confusable data unavailable: ") + u_errorName(open_status));
    }
    return opened;
  }();
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker, 0, folded, skeleton, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("confusable skeleton failed: ") + u_errorName(status));
  std::string out;
  skeleton.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace qv::text
