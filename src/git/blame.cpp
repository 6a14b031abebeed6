#include "git/blame.h"

#include <charconv>
#include <unordered_map>

#include "git/status.h"
#include "git/target.h"
#include "json/declared_forms.h"
#include "text/time_text.h"

namespace qv {
namespace {

// 0000-01-01T00:00:00 and 9999-12-31T23:59:59, the years RFC 3339 can write.
constexpr std::int64_t kFirstShownSecond = -62'167'219'200;
constexpr std::int64_t kLastShownSecond = 253'402'300'799;
constexpr std::int64_t kLargestOffset = 86'399;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_zeros(std::string_view hash) { return hash.find_first_not_of('0') == std::string_view::npos; }

// A decimal integer with at most one leading sign; 0 when it does not read.
std::int64_t read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) {
    if (magnitude > 9'223'372'036'854'775'808ull) return 0;
    return magnitude == 9'223'372'036'854'775'808ull ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(magnitude);
}

// An unsigned 32-bit decimal, one leading "+" allowed.
bool reads_as_u32(std::string_view text, std::uint32_t& value) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::int64_t zone_offset_seconds(std::string_view zone) {
  const bool negative = zone.starts_with('-');
  const std::size_t signs = zone.find_first_not_of("+-");
  const std::string_view digits = signs == std::string_view::npos ? std::string_view() : zone.substr(signs);
  if (digits.size() != 4) return 0;
  const std::int64_t offset = read_signed(digits.substr(0, 2)) * 3600 + read_signed(digits.substr(2, 2)) * 60;
  return negative ? -offset : offset;
}

struct BlameAuthor {
  std::string name;
  std::string email;
  std::int64_t time = 0;
  std::string zone;
  std::string summary;
};

// The pieces of a header line ("<hash> <original line> <final line> [count]"),
// or false. The first field is looked at before the line is split, so the
// many key lines cost no split.
bool read_header(std::string_view line, std::string_view& hash, std::uint32_t& line_number) {
  std::size_t pos = 0;
  const std::string_view first = next_git_field(line, pos);
  if (first.size() != 40 && first.size() != 64) return false;
  for (char c : first) {
    if (!is_hex(c)) return false;
  }
  const std::vector<std::string_view> fields = split_git_fields(line);
  std::uint32_t original = 0;
  std::uint32_t final_line = 0;
  if (fields.size() < 3 || !reads_as_u32(fields[1], original) || !reads_as_u32(fields[2], final_line)) return false;
  hash = first;
  line_number = final_line;
  return true;
}

}  // namespace

std::string git_blame_date(std::int64_t unix_seconds, std::string_view zone) {
  std::int64_t offset = zone_offset_seconds(zone);
  if (offset < -kLargestOffset || offset > kLargestOffset) offset = 0;
  std::int64_t local = 0;
  if (__builtin_add_overflow(unix_seconds, offset, &local) || local < kFirstShownSecond || local > kLastShownSecond) {
    return {};
  }
  return text::rfc3339_with_offset(unix_seconds, static_cast<std::int32_t>(offset));
}

std::vector<GitBlameLine> parse_git_blame_porcelain(std::string_view text) {
  std::vector<GitBlameLine> lines;
  std::unordered_map<std::string, BlameAuthor> seen;
  std::string hash;
  std::uint32_t line_number = 0;
  BlameAuthor author;
  // Consecutive lines mostly share their author date.
  std::int64_t dated_time = 0;
  std::string dated_zone;
  std::string date = git_blame_date(0, "");

  for (const std::string_view line : split_git_lines(text)) {
    if (line.empty()) continue;

    if (line.front() == '\t') {
      if (author.time != dated_time || author.zone != dated_zone) {
        dated_time = author.time;
        dated_zone = author.zone;
        date = git_blame_date(dated_time, dated_zone);
      }
      GitBlameLine& record = lines.emplace_back();
      record.line_number = line_number;
      record.hash = hash;
      record.author_name = author.name;
      record.author_email = author.email;
      record.authored_at = date;
      record.summary = author.summary;
      if (all_zeros(hash)) {
        record.short_hash = "working";
        record.uncommitted = true;
      } else {
        record.short_hash = hash.substr(0, 8);
        seen.insert_or_assign(hash, author);
      }
      continue;
    }

    std::string_view header_hash;
    if (read_header(line, header_hash, line_number)) {
      hash.assign(header_hash);
      const auto it = seen.find(hash);
      author = it == seen.end() ? BlameAuthor{} : it->second;
      continue;
    }
    if (line.starts_with("author ")) {
      author.name.assign(line.substr(7));
    } else if (line.starts_with("author-mail ")) {
      std::string_view mail = line.substr(12);
      if (mail.size() > 1 && mail.front() == '<' && mail.back() == '>') mail = mail.substr(1, mail.size() - 2);
      author.email.assign(mail);
    } else if (line.starts_with("author-time ")) {
      author.time = read_signed(line.substr(12));
    } else if (line.starts_with("author-tz ")) {
      author.zone.assign(line.substr(10));
    } else if (line.starts_with("summary ")) {
      author.summary.assign(line.substr(8));
    }
  }
  return lines;
}

GitBlame load_git_blame(const GitContext& git, const Place& target, std::string_view workspace_folder,
                        const std::string& relative_path) {
  const Place repository_target = open_git_repository(git, workspace_folder, target);
  validate_git_relative_path(relative_path);
  const GitRepository repository = locate_git_repository(git, repository_target);
  const CommandOutput output =
      repository->run({"blame", "--line-porcelain", "--date=iso-strict", "--", relative_path}, kGitCommandWait);
  GitBlame blame;
  blame.relative_path = relative_path;
  if (output.exit_code == 0) {
    blame.lines = parse_git_blame_porcelain(git_output_text(output.stdout_bytes));
    blame.truncated = output.truncated;
    return blame;
  }
  // Git's answer for a path HEAD does not hold: a new or untracked file.
  if (sanitized_git_text(output).find("no such path") != std::string::npos) return blame;
  git_failure_message(output, "carregar a autoria das linhas");
  return blame;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitBlameLine> {
  using Form = Record<qv::GitBlameLine, JsonForm>;
  static constexpr std::string_view name = "GitBlameLine";
  static constexpr auto fields = std::tuple{qv::json::Field{"lineNumber", &qv::GitBlameLine::line_number},
                                            qv::json::Field{"hash", &qv::GitBlameLine::hash},
                                            qv::json::Field{"shortHash", &qv::GitBlameLine::short_hash},
                                            qv::json::Field{"authorName", &qv::GitBlameLine::author_name},
                                            qv::json::Field{"authorEmail", &qv::GitBlameLine::author_email},
                                            qv::json::Field{"authoredAt", &qv::GitBlameLine::authored_at},
                                            qv::json::Field{"summary", &qv::GitBlameLine::summary},
                                            qv::json::Field{"uncommitted", &qv::GitBlameLine::uncommitted}};
};

template <>
struct JsonForm<qv::GitBlame> {
  using Form = Record<qv::GitBlame, JsonForm>;
  static constexpr std::string_view name = "GitBlame";
  static constexpr auto fields = std::tuple{qv::json::Field{"relativePath", &qv::GitBlame::relative_path},
                                            qv::json::Field{"lines", &qv::GitBlame::lines},
                                            qv::json::Field{"truncated", &qv::GitBlame::truncated}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitBlameLine)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitBlame)

}  // namespace qv::json
