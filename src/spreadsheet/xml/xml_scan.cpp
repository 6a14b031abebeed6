#include "spreadsheet/xml/xml_scan.h"

#include <fmt/format.h>

#include <cstring>

#include "text/utf8.h"

namespace qv::spreadsheet::xml_scan {
namespace {

// Elements nested deeper than this are refused rather than tracked.
constexpr std::size_t kMaxDepth = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_name_start(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

[[noreturn]] void malformed(std::string_view what) { throw XmlError(fmt::format("XML inválido: {}", what)); }

Item incomplete_or_fail(bool last, std::string_view what) {
  if (last) malformed(what);
  return {};
}

// The length of the name at the start of `text` (0 when there is none).
std::size_t name_length(std::string_view text) {
  if (text.empty() || !is_name_start(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && is_name_char(text[n])) ++n;
  return n;
}

// Markup that runs to `terminator`, starting at `from`.
Item delimited(std::string_view text, std::size_t from, std::string_view terminator, Kind kind, bool last,
               std::string_view what) {
  const std::size_t end = text.find(terminator, from);
  if (end == std::string_view::npos) return incomplete_or_fail(last, what);
  return {kind, end + terminator.size(), {}};
}

// A start tag or empty-element tag; `text` begins with "<" and a name.
Item start_tag(std::string_view text, bool last) {
  const std::size_t name = name_length(text.substr(1));
  std::size_t i = 1 + name;
  bool spaced = false;
  while (true) {
    if (i >= text.size()) return incomplete_or_fail(last, "marcação inacabada");
    const char c = text[i];
    if (is_space(c)) {
      spaced = true;
      ++i;
      continue;
    }
    if (c == '>') return {Kind::Start, i + 1, text.substr(1, name)};
    if (c == '/') {
      if (i + 1 >= text.size()) return incomplete_or_fail(last, "marcação inacabada");
      if (text[i + 1] != '>') malformed("'/' fora do fim de uma marcação");
      return {Kind::Empty, i + 2, text.substr(1, name)};
    }
    // An attribute: name, "=", a quoted value; white space before it.
    const std::size_t attribute = name_length(text.substr(i));
    if (attribute == 0 || !spaced) malformed("atributo malformado");
    i += attribute;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return incomplete_or_fail(last, "marcação inacabada");
    if (text[i] != '=') malformed("atributo sem valor");
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return incomplete_or_fail(last, "marcação inacabada");
    const char quote = text[i];
    if (quote != '"' && quote != '\'') malformed("valor de atributo sem aspas");
    const std::size_t end = text.find(quote, i + 1);
    if (end == std::string_view::npos) return incomplete_or_fail(last, "marcação inacabada");
    if (text.substr(i + 1, end - i - 1).find('<') != std::string_view::npos) malformed("'<' em valor de atributo");
    i = end + 1;
    spaced = false;
  }
}

bool xml_char(unsigned long code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

}  // namespace

Item next_item(std::string_view text, bool last) {
  if (text[0] != '<') {
    const void* found = std::memchr(text.data(), '<', text.size());
    const std::size_t size =
        found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    return {Kind::Text, size, {}};
  }
  if (text.size() < 2) return incomplete_or_fail(last, "marcação inacabada");
  const char second = text[1];
  if (second == '/') {
    const std::size_t name = name_length(text.substr(2));
    if (name == 0 && text.size() > 2) malformed("marca de fim sem nome");
    std::size_t i = 2 + name;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) return incomplete_or_fail(last, "marcação inacabada");
    if (text[i] != '>') malformed("marca de fim malformada");
    return {Kind::End, i + 1, text.substr(2, name)};
  }
  if (second == '?') return delimited(text, 2, "?>", Kind::Instruction, last, "instrução inacabada");
  if (second == '!') {
    constexpr std::string_view kComment = "<!--";
    constexpr std::string_view kCData = "<![CDATA[";
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    const std::string_view head = text.substr(0, kCData.size());
    if (head.starts_with(kComment))
      return delimited(text, kComment.size(), "-->", Kind::Comment, last, "comentário inacabado");
    if (head.starts_with(kCData)) return delimited(text, kCData.size(), "]]>", Kind::CData, last, "CDATA inacabado");
    if (head.starts_with(kDoctype)) throw XmlError("declaração de tipo de documento não permitida");
    // A prefix of one of them, cut off.
    if (kComment.starts_with(head) || kCData.starts_with(head) || kDoctype.starts_with(head)) {
      return incomplete_or_fail(last, "marcação inacabada");
    }
    malformed("marcação desconhecida");
  }
  if (!is_name_start(second)) malformed("'<' fora de uma marcação");
  return start_tag(text, last);
}

std::size_t ElementEnd::find(std::string_view text, bool last) {
  while (true) {
    if (at_ >= text.size()) {
      if (last) malformed("elemento não fechado");
      return 0;
    }
    const Item item = next_item(text.substr(at_), last);
    switch (item.kind) {
      case Kind::Incomplete:
        return 0;
      case Kind::Start:
        if (open_.size() >= kMaxDepth) malformed("elementos aninhados demais");
        open_.emplace_back(static_cast<std::size_t>(item.name.data() - text.data()), item.name.size());
        break;
      case Kind::Empty:
        if (open_.empty()) return at_ + item.size;
        break;
      case Kind::End: {
        if (open_.empty() || text.substr(open_.back().first, open_.back().second) != item.name) {
          malformed(fmt::format("marca de fim </{}> não corresponde", item.name));
        }
        open_.pop_back();
        if (open_.empty()) return at_ + item.size;
        break;
      }
      default:
        break;
    }
    at_ += item.size;
  }
}

const Attribute* Tag::find(std::string_view attribute) const {
  for (const Attribute& a : attributes) {
    if (a.name == attribute) return &a;
  }
  return nullptr;
}

Tag parse_tag(std::string_view tag) {
  Tag out;
  const std::size_t name = name_length(tag.substr(1));
  out.name = tag.substr(1, name);
  std::size_t i = 1 + name;
  while (true) {
    const std::size_t start = i;
    while (is_space(tag[i])) ++i;
    if (tag[i] == '>' || tag[i] == '/') {
      out.close = start;
      out.empty = tag[i] == '/';
      return out;
    }
    Attribute attribute;
    attribute.start = start;
    const std::size_t length = name_length(tag.substr(i));
    attribute.name = tag.substr(i, length);
    i += length;
    while (tag[i] != '"' && tag[i] != '\'') ++i;
    const char quote = tag[i];
    const std::size_t end = tag.find(quote, i + 1);
    attribute.value_at = i + 1;
    attribute.value = tag.substr(i + 1, end - i - 1);
    out.attributes.push_back(attribute);
    i = end + 1;
  }
}

std::string decode_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
      continue;
    }
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    const std::size_t end = raw.find(';', i + 1);
    if (end == std::string_view::npos) malformed("referência sem ';'");
    const std::string_view name = raw.substr(i + 1, end - i - 1);
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long code = 0;
      if (digits.empty() || digits.size() > 8) malformed("referência de caractere inválida");
      for (const char d : digits) {
        unsigned v;
        if (d >= '0' && d <= '9') {
          v = static_cast<unsigned>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
          v = static_cast<unsigned>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
          v = static_cast<unsigned>(d - 'A' + 10);
        } else {
          malformed("referência de caractere inválida");
        }
        code = code * (hex ? 16 : 10) + v;
      }
      if (!xml_char(code)) malformed("referência de caractere inválida");
      text::append_utf8(out, static_cast<char32_t>(code));
    } else {
      malformed(fmt::format("entidade desconhecida &{};", name));
    }
    i = end;
  }
  return out;
}

void append_attribute_value(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string rewrite_tag(std::string_view raw, const Tag& tag, const std::vector<TagChange>& changes, bool open) {
  std::string out;
  out.reserve(raw.size() + 32);
  std::size_t copied = 0;
  std::vector<bool> done(changes.size(), false);
  for (const Attribute& attribute : tag.attributes) {
    for (std::size_t k = 0; k < changes.size(); ++k) {
      if (changes[k].name != attribute.name || done[k]) continue;
      done[k] = true;
      if (changes[k].value == nullptr) {
        out.append(raw.substr(copied, attribute.start - copied));
        copied = attribute.value_at + attribute.value.size() + 1;
      } else {
        out.append(raw.substr(copied, attribute.value_at - copied));
        append_attribute_value(out, *changes[k].value);
        copied = attribute.value_at + attribute.value.size();
      }
      break;
    }
  }
  out.append(raw.substr(copied, tag.close - copied));
  for (std::size_t k = 0; k < changes.size(); ++k) {
    if (done[k] || changes[k].value == nullptr) continue;
    out += ' ';
    out.append(changes[k].name);
    out += "=\"";
    append_attribute_value(out, *changes[k].value);
    out += '"';
  }
  if (tag.empty && !open) {
    out.append(raw.substr(tag.close));
  } else if (tag.empty) {
    // "/>" becomes ">", white space before it kept.
    const std::size_t slash = raw.find('/', tag.close);
    out.append(raw.substr(tag.close, slash - tag.close));
    out += '>';
  } else {
    out.append(raw.substr(tag.close));
  }
  return out;
}

}  // namespace qv::spreadsheet::xml_scan
