#include "place/ssh_root_output.h"

#include <charconv>
#include <string>
#include <system_error>

namespace qv {
namespace {

template <class Number>
bool parse_number(std::string_view text, Number& out, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The file-type bits of find's type letter.
std::optional<std::uint32_t> type_bits(std::string_view letter) {
  if (letter.size() != 1) return std::nullopt;
  switch (letter[0]) {
    case 'f': return 0100000;
    case 'd': return 0040000;
    case 'l': return 0120000;
    case 'p': return 0010000;
    case 's': return 0140000;
    case 'c': return 0020000;
    case 'b': return 0060000;
    default: return std::nullopt;
  }
}

// Seconds with a fraction of exactly nine digits, as stat's "%.9Y" prints them.
template <class Seconds>
bool parse_time(std::string_view text, Seconds& seconds, std::uint32_t& nanoseconds) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  return parse_number(text.substr(0, dot), seconds) && parse_number(text.substr(dot + 1), nanoseconds);
}

}  // namespace

std::optional<std::vector<SftpName>> parse_root_shell_listing(std::string_view out, bool cut) {
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const std::size_t nul = out.find('\0');
    if (nul == std::string_view::npos) {
      if (!cut) return std::nullopt;
      break;
    }
    fields.push_back(out.substr(0, nul));
    out.remove_prefix(nul + 1);
  }
  constexpr std::size_t kListFields = 7;
  if (cut) fields.resize(fields.size() - fields.size() % kListFields);
  if (fields.size() % kListFields != 0) return std::nullopt;
  std::vector<SftpName> names;
  names.reserve(fields.size() / kListFields);
  for (std::size_t i = 0; i < fields.size(); i += kListFields) {
    const std::optional<std::uint32_t> type = type_bits(fields[i + 1]);
    // Whole seconds of the time, which is what SFTP carries.
    const std::string_view seconds = fields[i + 4].substr(0, fields[i + 4].find('.'));
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::uint32_t mtime = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    if (!type || !parse_number(fields[i + 2], mode, 8) || !parse_number(fields[i + 3], size) ||
        !parse_number(seconds, mtime) || !parse_number(fields[i + 5], uid) || !parse_number(fields[i + 6], gid)) {
      return std::nullopt;
    }
    SftpName name;
    name.filename = std::string(fields[i]);
    name.attributes.permissions = mode | *type;
    name.attributes.size = size;
    name.attributes.mtime = mtime;
    name.attributes.uid = uid;
    name.attributes.gid = gid;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<RootShellFacts> parse_root_shell_facts(std::string_view line, std::size_t skip) {
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() != skip + 8) return std::nullopt;
  RootShellFacts facts;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  if (!parse_number(fields[skip], facts.device) || !parse_number(fields[skip + 1], facts.inode) ||
      !parse_number(fields[skip + 2], mode, 16) || !parse_number(fields[skip + 3], size) ||
      !parse_time(fields[skip + 4], mtime, facts.mtime_nanoseconds) ||
      !parse_time(fields[skip + 5], facts.ctime_seconds, facts.ctime_nanoseconds) ||
      !parse_number(fields[skip + 6], uid) || !parse_number(fields[skip + 7], gid)) {
    return std::nullopt;
  }
  facts.attributes.permissions = mode;
  facts.attributes.size = size;
  facts.attributes.mtime = mtime;
  facts.attributes.uid = uid;
  facts.attributes.gid = gid;
  return facts;
}

std::optional<RootShellRead> split_root_shell_read(std::string_view out) {
  const std::size_t first_end = out.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::optional<RootShellFacts> before = parse_root_shell_facts(out.substr(0, first_end));
  const std::string_view rest = out.substr(first_end + 1);
  if (!before || rest.size() < 2 || !rest.ends_with('\n')) return std::nullopt;
  // The closing line holds no line feed of its own.
  const std::size_t closing = rest.rfind('\n', rest.size() - 2);
  if (closing == std::string_view::npos) return std::nullopt;
  const std::optional<RootShellFacts> after =
      parse_root_shell_facts(rest.substr(closing + 1, rest.size() - closing - 2));
  if (!after) return std::nullopt;
  return RootShellRead{*before, rest.substr(0, closing), *after};
}

}  // namespace qv
