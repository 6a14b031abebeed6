// A pasted curl command line read into the fields of a new request. The text
// is only split and read: nothing runs, no variable or file is expanded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/import.h"
#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

// The pasted text on one line: a backslash before a line feed continues the
// line, and every other line feed is a space.
std::string join_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(text[i] == '\n' ? ' ' : text[i]);
    }
  }
  return out;
}

// One Unicode character of `text` from `at`: its code point and its bytes.
// Invalid UTF-8 passes through a byte at a time.
std::pair<char32_t, std::string_view> next_character(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (c >= 0xF0) {
    length = 4;
  } else if (c >= 0xE0) {
    length = 3;
  } else if (c >= 0xC0) {
    length = 2;
  }
  if (at + length > text.size()) length = 1;
  const std::string_view bytes = text.substr(at, length);
  if (length == 1 || !text::is_valid_utf8(bytes)) return {c, text.substr(at, 1)};
  char32_t code = c & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return {code, bytes};
}

std::vector<std::string> split_words(std::string_view text) {
  enum class Quote { None, Single, Double };
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  Quote quote = Quote::None;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [code, bytes] = next_character(text, at);
    at += bytes.size();
    switch (quote) {
      case Quote::None:
        if (text::is_white_space(code)) {
          if (started) words.push_back(std::move(word));
          word.clear();
          started = false;
        } else if (code == '\'' || code == '"') {
          quote = code == '\'' ? Quote::Single : Quote::Double;
          started = true;
        } else if (code == '\\') {
          started = true;
          if (at < text.size()) {
            const auto next = next_character(text, at);
            word.append(next.second);
            at += next.second.size();
          }
        } else {
          word.append(bytes);
          started = true;
        }
        break;
      case Quote::Single:
        if (code == '\'') {
          quote = Quote::None;
        } else {
          word.append(bytes);
        }
        break;
      case Quote::Double:
        if (code == '"') {
          quote = Quote::None;
        } else if (code == '\\' && at < text.size() && (text[at] == '"' || text[at] == '$' || text[at] == '\\')) {
          word.push_back(text[at]);
          ++at;
        } else {
          // Any other backslash stays, and what follows it is read as usual.
          word.append(bytes);
        }
        break;
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

KeyValueItem header_row(std::string key, std::string value) {
  return KeyValueItem{text::new_uuid_v4(), std::move(key), std::move(value), true, std::nullopt};
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (word == name) return true;
  }
  return false;
}

RequestBody form_body(const std::vector<std::string>& entries) {
  RequestBody::MultipartForm form;
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    MultipartField field;
    field.id = text::new_uuid_v4();
    field.key = std::string(text::trim_white_space(std::string_view(entry).substr(0, equals)));
    field.value = std::string(text::trim_white_space(std::string_view(entry).substr(equals + 1)));
    field.is_file = field.value.starts_with('@');
    form.fields.push_back(std::move(field));
  }
  return {std::move(form)};
}

RequestBody data_body(const std::vector<std::string>& entries, bool binary) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) joined.push_back('&');
    joined += entries[i];
  }
  const std::string_view start = text::trim_start_white_space(joined);
  if (start.starts_with('{') || start.starts_with('[')) return {RequestBody::Json{std::move(joined)}};
  if (binary) return {RequestBody::Text{std::move(joined)}};
  RequestBody::FormUrlEncoded form;
  std::size_t begin = 0;
  while (begin <= joined.size()) {
    const std::size_t end = std::min(joined.find('&', begin), joined.size());
    const std::string_view piece = std::string_view(joined).substr(begin, end - begin);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      form.fields.push_back(header_row(std::string(piece.substr(0, equals)),
                                       equals == std::string_view::npos ? std::string()
                                                                        : std::string(piece.substr(equals + 1))));
    }
    begin = end + 1;
  }
  return {std::move(form)};
}

}  // namespace

ApiCurlImport parse_curl_command(std::string_view command) {
  const std::vector<std::string> words = split_words(join_lines(text::trim_white_space(command)));
  if (words.empty() || text::trim_white_space(words.front()) != "curl") {
    throw validation_error("O texto colado não parece ser um comando curl.");
  }
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::vector<KeyValueItem> headers;
  std::vector<std::string> data;
  bool form = false;
  bool binary = false;
  std::optional<std::pair<std::string, std::string>> user;

  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool takes_value =
        is_one_of(word, {"-X", "--request", "-H", "--header", "-b", "--cookie", "-A", "--user-agent", "-d", "--data",
                         "--data-raw", "--data-ascii", "--data-urlencode", "--data-binary", "-F", "--form", "-u",
                         "--user", "--url"});
    if (takes_value) {
      // An option without its value at the end is left out.
      if (i + 1 >= words.size()) break;
      const std::string& value = words[++i];
      if (is_one_of(word, {"-X", "--request"})) {
        method = text::to_upper(value);
      } else if (is_one_of(word, {"-H", "--header"})) {
        const std::size_t colon = value.find(':');
        if (colon != std::string::npos) {
          headers.push_back(header_row(std::string(text::trim_white_space(std::string_view(value).substr(0, colon))),
                                       std::string(text::trim_white_space(std::string_view(value).substr(colon + 1)))));
        }
      } else if (is_one_of(word, {"-b", "--cookie"})) {
        headers.push_back(header_row("Cookie", value));
      } else if (is_one_of(word, {"-A", "--user-agent"})) {
        headers.push_back(header_row("User-Agent", value));
      } else if (is_one_of(word, {"-F", "--form"})) {
        data.push_back(value);
        form = true;
      } else if (word == "--data-binary") {
        data.push_back(value);
        binary = true;
      } else if (is_one_of(word, {"-u", "--user"})) {
        const std::size_t colon = value.find(':');
        user.emplace(value.substr(0, colon), colon == std::string::npos ? std::string() : value.substr(colon + 1));
      } else if (word == "--url") {
        url = value;
      } else {
        data.push_back(value);
      }
      continue;
    }
    if (!url && !word.starts_with('-')) url = word;
  }
  if (!url) throw validation_error("Não foi possível encontrar a URL no comando curl colado.");

  ApiCurlImport result;
  result.method = method ? *method : (data.empty() ? "GET" : "POST");
  result.url = std::move(*url);
  result.headers = std::move(headers);
  result.auth.value = AuthConfig::None{};
  if (user) result.auth.value = AuthConfig::Basic{std::move(user->first), std::move(user->second)};
  if (form) {
    result.body = form_body(data);
  } else if (!data.empty()) {
    result.body = data_body(data, binary);
  } else {
    result.body.value = RequestBody::None{};
  }
  return result;
}

}  // namespace qv
