#include "database/pg_wire.h"

#include <algorithm>
#include <stdexcept>

#include "database/driver_support.h"

namespace qv::pg_wire {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}
void put_text(std::string& out, std::string_view text) {
  // A name or text ends at its zero byte: one inside it would end it early.
  if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("a protocol string holds U+0000");
  out.append(text);
  out.push_back('\0');
}

// Opens a message of `type`; close_message writes its length once the body
// is in.
std::size_t open_message(std::string& out, char type) {
  out.push_back(type);
  const std::size_t at = out.size();
  put_u32(out, 0);
  return at;
}
void close_message(std::string& out, std::size_t at) {
  const std::size_t length = out.size() - at;
  if (length > 0x7fffffffu) throw std::length_error("a protocol message exceeds its length field");
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
}

// Reads the big-endian integers and zero-ended texts of a backend body.
class Reader {
 public:
  explicit Reader(std::string_view body) : body_(body) {}
  bool u16(std::uint16_t& value) {
    if (body_.size() < 2) return false;
    value = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
    body_.remove_prefix(2);
    return true;
  }
  bool u32(std::uint32_t& value) {
    if (body_.size() < 4) return false;
    value = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    body_.remove_prefix(4);
    return true;
  }
  bool text(std::string_view& value) {
    const std::size_t end = body_.find('\0');
    if (end == std::string_view::npos) return false;
    value = body_.substr(0, end);
    body_.remove_prefix(end + 1);
    return true;
  }
  bool bytes(std::size_t count, std::string_view& value) {
    if (body_.size() < count) return false;
    value = body_.substr(0, count);
    body_.remove_prefix(count);
    return true;
  }
  bool empty() const { return body_.empty(); }

 private:
  std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(body_[at]); }
  std::string_view body_;
};

}  // namespace

void parse(std::string& out, std::string_view statement, std::string_view sql) {
  const std::size_t at = open_message(out, 'P');
  put_text(out, statement);
  put_text(out, sql);
  put_u16(out, 0);  // every parameter's type as the statement implies it
  close_message(out, at);
}

void bind(std::string& out, std::string_view portal, std::string_view statement, std::span<const DbParam> params) {
  if (params.size() > 0xffff) throw std::length_error("too many parameters");
  const std::size_t at = open_message(out, 'B');
  put_text(out, portal);
  put_text(out, statement);
  put_u16(out, 0);  // every parameter in the text format
  put_u16(out, static_cast<std::uint16_t>(params.size()));
  for (const DbParam& param : params) {
    if (!param) {
      put_u32(out, 0xffffffffu);  // -1: SQL NULL
      continue;
    }
    if (param->size() > 0x7fffffffu) throw std::length_error("a parameter exceeds its length field");
    put_u32(out, static_cast<std::uint32_t>(param->size()));
    out.append(*param);
  }
  put_u16(out, 0);  // every result column as text
  close_message(out, at);
}

void describe_portal(std::string& out, std::string_view portal) {
  const std::size_t at = open_message(out, 'D');
  out.push_back('P');
  put_text(out, portal);
  close_message(out, at);
}

void execute(std::string& out, std::string_view portal) {
  const std::size_t at = open_message(out, 'E');
  put_text(out, portal);
  put_u32(out, 0);  // every row
  close_message(out, at);
}

void sync(std::string& out) { close_message(out, open_message(out, 'S')); }

std::optional<std::size_t> body_bytes(std::string_view header, std::size_t limit) {
  if (header.size() < kHeaderBytes) return std::nullopt;
  std::uint32_t length = 0;
  Reader reader(header.substr(1, 4));
  if (!reader.u32(length) || length < 4 || length - 4 > limit) return std::nullopt;
  return length - 4;
}

std::optional<std::uint32_t> fixed_length(char type) {
  switch (type) {
    case '1':
    case '2':
    case 'n':
    case 'I': return 4;
    case 'Z': return 5;
    default: return std::nullopt;
  }
}

bool well_formed(char type, std::string_view body) {
  Reader reader(body);
  std::string_view text;
  switch (type) {
    case '1':
    case '2':
    case 'n':
    case 'I': return body.empty();
    case 'Z': return body.size() == 1;
    case 'C': return reader.text(text) && reader.empty();
    case 'E':
    case 'N':
      // Fields, each a code and its text, ended by a zero byte.
      for (;;) {
        std::string_view code;
        if (!reader.bytes(1, code)) return false;
        if (code[0] == '\0') return reader.empty();
        if (!reader.text(text)) return false;
      }
    case 'S': return reader.text(text) && reader.text(text) && reader.empty();
    case 'A': {
      std::uint32_t process = 0;
      return reader.u32(process) && reader.text(text) && reader.text(text) && reader.empty();
    }
    default: return false;
  }
}

std::optional<std::vector<DbResultColumn>> row_description(std::string_view body) {
  Reader reader(body);
  std::uint16_t count = 0;
  if (!reader.u16(count)) return std::nullopt;
  std::vector<DbResultColumn> columns(count);
  for (DbResultColumn& column : columns) {
    std::string_view name;
    std::uint32_t table = 0, type = 0, modifier = 0;
    std::uint16_t attribute = 0, size = 0, format = 0;
    if (!reader.text(name) || !reader.u32(table) || !reader.u16(attribute) || !reader.u32(type) ||
        !reader.u16(size) || !reader.u32(modifier) || !reader.u16(format)) {
      return std::nullopt;
    }
    column.name = std::string(name);
    column.type = type;
    column.length = static_cast<std::int32_t>(modifier);
  }
  if (!reader.empty()) return std::nullopt;
  return columns;
}

bool data_row(std::string_view body, std::vector<std::optional<std::string>>& values) {
  Reader reader(body);
  std::uint16_t count = 0;
  if (!reader.u16(count)) return false;
  values.clear();
  values.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!reader.u32(length)) return false;
    if (length == 0xffffffffu) {
      values.emplace_back();
      continue;
    }
    std::string_view value;
    if (!reader.bytes(length, value)) return false;
    values.emplace_back(std::string(value));
  }
  return reader.empty();
}

std::uint64_t command_rows(std::string_view body) {
  std::string_view tag = body.substr(0, body.find('\0'));
  const std::size_t space = tag.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view verb = tag.substr(0, space);
  static constexpr std::string_view kCounting[] = {"INSERT", "SELECT", "UPDATE", "DELETE", "MERGE",
                                                   "FETCH",  "MOVE",   "COPY"};
  if (std::find(std::begin(kCounting), std::end(kCounting), verb) == std::end(kCounting)) return 0;
  return parse_u64(tag.substr(tag.rfind(' ') + 1)).value_or(0);
}

ErrorFields error_fields(std::string_view body) {
  ErrorFields out;
  Reader reader(body);
  for (;;) {
    std::string_view code;
    if (!reader.bytes(1, code) || code[0] == '\0') break;
    std::string_view value;
    if (!reader.text(value)) break;
    switch (code[0]) {
      case 'C': out.state = std::string(value); break;
      case 'M': out.primary = std::string(value); break;
      case 'R': out.routine = std::string(value); break;
      case 'P': out.position = parse_u64(value); break;
      case 'W': out.has_context = true; break;
      default: break;
    }
  }
  return out;
}

}  // namespace qv::pg_wire
