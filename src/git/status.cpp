#include "git/status.h"

#include <charconv>
#include <chrono>

#include "json/declared_forms.h"
#include "text/utf8.h"

namespace qv {
namespace {

std::uint32_t parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool starts_with_rest(std::string_view record, std::string_view prefix, std::string_view& rest) {
  if (!record.starts_with(prefix)) return false;
  rest = record.substr(prefix.size());
  return true;
}

enum class EntryKind { Ordinary, Renamed, Unmerged, Untracked, Ignored };

}  // namespace

std::uint64_t git_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string_view> split_nul_records(std::string_view bytes) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(bytes.substr(start));
      return out;
    }
    out.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
}

std::vector<std::string_view> split_git_fields_n(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  out.reserve(n);
  std::size_t start = 0;
  while (out.size() + 1 < n) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) break;
    out.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split_git_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::string_view field = next_git_field(text, pos); !field.empty(); field = next_git_field(text, pos)) {
    out.push_back(field);
  }
  return out;
}

std::vector<std::string> split_owned_git_fields(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : split_git_fields(text)) out.emplace_back(piece);
  return out;
}

GitStatusSnapshot parse_porcelain_v2_status(const GitExecutor& executor, std::string_view stdout_bytes) {
  GitStatusSnapshot snapshot;
  snapshot.generated_at_ms = git_wall_clock_ms();
  snapshot.repository = true;
  snapshot.root = executor.root();

  const std::vector<std::string_view> records = split_nul_records(stdout_bytes);
  // At most one entry per record: growing the list instead would move every
  // entry again and again on large work trees.
  snapshot.files.reserve(records.size());
  // Git's output is nearly always valid UTF-8, and then every record is:
  // it is checked once, and only the records of output that is not are.
  const bool valid = text::is_valid_utf8(stdout_bytes);
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (records[index].empty()) continue;
    std::string decoded;
    std::string_view record = records[index];
    if (!valid && !text::is_valid_utf8(record)) {
      decoded = text::utf8_lossy(record);
      record = decoded;
    }

    // Headers are the records that begin with "#"; any other such record is
    // no entry either.
    if (record[0] == '#') {
      std::string_view rest;
      if (starts_with_rest(record, "# branch.oid ", rest)) {
        if (record == "# branch.oid (initial)") {
          snapshot.head.reset();
        } else {
          snapshot.head = std::string(rest);
        }
      } else if (starts_with_rest(record, "# branch.head ", rest)) {
        if (record == "# branch.head (detached)") {
          snapshot.branch.reset();
        } else {
          snapshot.branch = std::string(rest);
        }
      } else if (starts_with_rest(record, "# branch.upstream ", rest)) {
        snapshot.upstream = std::string(rest);
      } else if (starts_with_rest(record, "# branch.ab ", rest)) {
        for (std::string_view piece : split_git_fields(rest)) {
          if (piece.starts_with('+')) snapshot.ahead = parse_u32(piece.substr(1));
          if (piece.starts_with('-')) snapshot.behind = parse_u32(piece.substr(1));
        }
      } else if (starts_with_rest(record, "# stash ", rest)) {
        if (rest.starts_with('+')) rest.remove_prefix(1);
        snapshot.stash_count = parse_u32(rest);
      }
      continue;
    }

    EntryKind kind;
    std::string_view xy;
    std::string_view sub;
    std::string_view path;
    std::optional<std::string> old_path;
    const char type = record[0];
    if (type == '1' || type == '2' || type == 'u') {
      const std::size_t count = type == '1' ? 9 : type == '2' ? 10 : 11;
      const std::vector<std::string_view> fields = split_git_fields_n(record, count);
      if (fields.size() != count) continue;
      xy = fields[1];
      sub = fields[2];
      path = fields[count - 1];
      kind = type == '1' ? EntryKind::Ordinary : type == '2' ? EntryKind::Renamed : EntryKind::Unmerged;
      // A rename or copy is followed by its source path as a record of its own.
      if (kind == EntryKind::Renamed && index + 1 < records.size()) {
        old_path = text::utf8_lossy(records[++index]);
      }
    } else if (record.starts_with("? ")) {
      kind = EntryKind::Untracked;
      xy = "??";
      path = record.substr(2);
    } else if (record.starts_with("! ")) {
      kind = EntryKind::Ignored;
      xy = "!!";
      path = record.substr(2);
    } else {
      continue;
    }

    GitStatusFile file;
    const char x = xy.size() > 0 ? xy[0] : '.';
    const char y = xy.size() > 1 ? xy[1] : '.';
    file.untracked = xy == "??";
    file.submodule = (kind == EntryKind::Ordinary || kind == EntryKind::Renamed || kind == EntryKind::Unmerged) &&
                     sub != "N...";
    if (kind == EntryKind::Ignored) {
      file.ignored = true;
      file.exists = true;
    } else {
      file.staged = !file.untracked && x != '.';
      file.unstaged = file.untracked || y != '.';
      file.conflicted = kind == EntryKind::Unmerged;
      file.exists = file.untracked || (x != 'D' && y != 'D');
    }
    file.path = executor.join(path);
    file.relative_path = std::string(path);
    file.old_relative_path = std::move(old_path);
    file.status = std::string(xy);
    snapshot.files.push_back(std::move(file));
  }
  return snapshot;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitStatusFile> {
  using Form = Record<qv::GitStatusFile, JsonForm>;
  static constexpr std::string_view name = "GitStatusFile";
  static constexpr auto fields = std::tuple{qv::json::Field{"path", &qv::GitStatusFile::path},
                                            qv::json::Field{"relativePath", &qv::GitStatusFile::relative_path},
                                            qv::json::Field{"oldRelativePath", &qv::GitStatusFile::old_relative_path},
                                            qv::json::Field{"status", &qv::GitStatusFile::status},
                                            qv::json::Field{"staged", &qv::GitStatusFile::staged},
                                            qv::json::Field{"unstaged", &qv::GitStatusFile::unstaged},
                                            qv::json::Field{"conflicted", &qv::GitStatusFile::conflicted},
                                            qv::json::Field{"untracked", &qv::GitStatusFile::untracked},
                                            qv::json::Field{"ignored", &qv::GitStatusFile::ignored},
                                            qv::json::Field{"submodule", &qv::GitStatusFile::submodule},
                                            qv::json::Field{"exists", &qv::GitStatusFile::exists}};
};

template <>
struct JsonForm<qv::GitIdentity> {
  using Form = Record<qv::GitIdentity, JsonForm>;
  static constexpr std::string_view name = "GitIdentity";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"name", &qv::GitIdentity::name}, qv::json::Field{"email", &qv::GitIdentity::email}};
};

template <>
struct JsonForm<qv::GitStatusPerformance> {
  using Form = Record<qv::GitStatusPerformance, JsonForm>;
  static constexpr std::string_view name = "GitStatusPerformance";
  static constexpr auto fields = std::tuple{qv::json::Field{"totalMs", &qv::GitStatusPerformance::total_ms},
                                            qv::json::Field{"discoveryMs", &qv::GitStatusPerformance::discovery_ms},
                                            qv::json::Field{"statusMs", &qv::GitStatusPerformance::status_ms},
                                            qv::json::Field{"metadataMs", &qv::GitStatusPerformance::metadata_ms},
                                            qv::json::Field{"commandCount", &qv::GitStatusPerformance::command_count}};
};

template <>
struct JsonForm<qv::GitStatusSnapshot> {
  using Form = Record<qv::GitStatusSnapshot, JsonForm>;
  static constexpr std::string_view name = "GitStatusSnapshot";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"generation", &qv::GitStatusSnapshot::generation},
                 qv::json::Field{"generatedAtMs", &qv::GitStatusSnapshot::generated_at_ms},
                 qv::json::Field{"repository", &qv::GitStatusSnapshot::repository},
                 qv::json::Field{"root", &qv::GitStatusSnapshot::root},
                 qv::json::Field{"branch", &qv::GitStatusSnapshot::branch},
                 qv::json::Field{"head", &qv::GitStatusSnapshot::head},
                 qv::json::Field{"upstream", &qv::GitStatusSnapshot::upstream},
                 qv::json::Field{"ahead", &qv::GitStatusSnapshot::ahead},
                 qv::json::Field{"behind", &qv::GitStatusSnapshot::behind},
                 qv::json::Field{"stashCount", &qv::GitStatusSnapshot::stash_count},
                 qv::json::Field{"files", &qv::GitStatusSnapshot::files},
                 qv::json::Field{"remotes", &qv::GitStatusSnapshot::remotes},
                 qv::json::Field{"identity", &qv::GitStatusSnapshot::identity},
                 qv::json::Field{"gitVersion", &qv::GitStatusSnapshot::git_version},
                 qv::json::Field{"outputTruncated", &qv::GitStatusSnapshot::output_truncated},
                 qv::json::Field{"performance", &qv::GitStatusSnapshot::performance}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED_TEXT(JsonForm, qv::GitStatusFile)
QV_JSON_DEFINE_DECLARED_TEXT(JsonForm, qv::GitIdentity)
QV_JSON_DEFINE_DECLARED_TEXT(JsonForm, qv::GitStatusPerformance)
QV_JSON_DEFINE_DECLARED_TEXT(JsonForm, qv::GitStatusSnapshot)

}  // namespace qv::json
