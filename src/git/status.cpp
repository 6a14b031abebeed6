#include "git/status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>

#include "json/declared_forms.h"
#include "json/write.h"
#include "runtime/memory.h"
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

// The "files" text of about 4,000 entries: beyond it the text goes into
// huge pages.
constexpr std::size_t kHugeRoomBytes = 1 << 20;
// The room an entry's text may take per byte of its record in git's output.
constexpr std::size_t kTextBytesPerOutputByte = 16;

// split_git_fields_n into `out`, whose size is the n: how many pieces there
// are. Entry records are split without a list made for each.
std::size_t split_git_fields_into(std::string_view text, std::span<std::string_view> out) {
  if (out.empty()) return 0;
  std::size_t found = 0;
  std::size_t start = 0;
  while (found + 1 < out.size()) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) break;
    out[found++] = text.substr(start, blank - start);
    start = blank + 1;
  }
  out[found++] = text.substr(start);
  return found;
}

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
  std::vector<std::string_view> out(n);
  out.resize(split_git_fields_into(text, out));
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

PorcelainStatusReader::PorcelainStatusReader(GitStatusSnapshot& facts,
                                             std::function<void(const GitStatusEntry&)> on_entry)
    : facts_(facts), on_entry_(std::move(on_entry)) {}

void PorcelainStatusReader::read(std::string_view output) { read_records(output, false); }

void PorcelainStatusReader::finish(std::string_view output) { read_records(output, true); }

void PorcelainStatusReader::read_records(std::string_view output, bool whole) {
  if (next_ > output.size()) return;
  // The records read now end at the last NUL, or with the output when it is
  // whole.
  std::size_t limit = output.size();
  if (!whole) {
    const std::size_t last_nul = output.rfind('\0');
    if (last_nul == std::string_view::npos || last_nul < next_) return;
    limit = last_nul + 1;
  }
  // Git's output is nearly always valid UTF-8, and then every record is:
  // what is read now is checked once, and only the records of a stretch
  // that is not are checked one by one. A NUL never lies inside a sequence,
  // so the stretch is valid exactly when each of its records is.
  const bool valid = text::is_valid_utf8(output.substr(next_, limit - next_));
  // The record at `at` and where the one after it starts; the piece after
  // the last NUL ends at the output's end, with nothing after it.
  const auto record_at = [&](std::size_t at, std::size_t& after) {
    const std::size_t nul = output.find('\0', at);
    if (nul == std::string_view::npos || nul >= limit) {
      after = std::string_view::npos;
      return output.substr(at, limit - at);
    }
    after = nul + 1;
    return output.substr(at, nul - at);
  };

  std::size_t at = next_;
  while (at != std::string_view::npos && (at < limit || (whole && at == limit))) {
    std::size_t after = 0;
    std::string_view record = record_at(at, after);
    // Only the whole output has a last piece without a NUL after it.
    if (after == std::string_view::npos && !whole) break;
    if (record.empty()) {
      at = after;
      continue;
    }
    if (!valid && !text::is_valid_utf8(record)) {
      repaired_ = text::utf8_lossy(record);
      record = repaired_;
    }

    // Headers are the records that begin with "#"; any other such record is
    // no entry either.
    if (record[0] == '#') {
      std::string_view rest;
      if (starts_with_rest(record, "# branch.oid ", rest)) {
        if (record == "# branch.oid (initial)") {
          facts_.head.reset();
        } else {
          facts_.head = std::string(rest);
        }
      } else if (starts_with_rest(record, "# branch.head ", rest)) {
        if (record == "# branch.head (detached)") {
          facts_.branch.reset();
        } else {
          facts_.branch = std::string(rest);
        }
      } else if (starts_with_rest(record, "# branch.upstream ", rest)) {
        facts_.upstream = std::string(rest);
      } else if (starts_with_rest(record, "# branch.ab ", rest)) {
        for (std::string_view piece : split_git_fields(rest)) {
          if (piece.starts_with('+')) facts_.ahead = parse_u32(piece.substr(1));
          if (piece.starts_with('-')) facts_.behind = parse_u32(piece.substr(1));
        }
      } else if (starts_with_rest(record, "# stash ", rest)) {
        if (rest.starts_with('+')) rest.remove_prefix(1);
        facts_.stash_count = parse_u32(rest);
      }
      at = after;
      continue;
    }

    EntryKind kind;
    std::string_view xy;
    std::string_view sub;
    std::string_view path;
    std::optional<std::string_view> old_path;
    const char type = record[0];
    if (type == '1' || type == '2' || type == 'u') {
      const std::size_t count = type == '1' ? 9 : type == '2' ? 10 : 11;
      std::array<std::string_view, 11> fields;
      if (split_git_fields_into(record, std::span(fields).first(count)) != count) {
        at = after;
        continue;
      }
      xy = fields[1];
      sub = fields[2];
      path = fields[count - 1];
      kind = type == '1' ? EntryKind::Ordinary : type == '2' ? EntryKind::Renamed : EntryKind::Unmerged;
      // A rename or copy is followed by its source path as a record of its
      // own; until that has come whole, the rename waits for the next read.
      if (kind == EntryKind::Renamed && after != std::string_view::npos) {
        std::size_t after_source = 0;
        std::string_view source = record_at(after, after_source);
        if (after_source == std::string_view::npos && !whole) break;
        if (!valid && !text::is_valid_utf8(source)) {
          repaired_old_ = text::utf8_lossy(source);
          source = repaired_old_;
        }
        old_path = source;
        after = after_source;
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
      at = after;
      continue;
    }

    GitStatusEntry entry;
    const char x = xy.size() > 0 ? xy[0] : '.';
    const char y = xy.size() > 1 ? xy[1] : '.';
    entry.untracked = xy == "??";
    entry.submodule = (kind == EntryKind::Ordinary || kind == EntryKind::Renamed || kind == EntryKind::Unmerged) &&
                      sub != "N...";
    if (kind == EntryKind::Ignored) {
      entry.ignored = true;
      entry.exists = true;
    } else {
      entry.staged = !entry.untracked && x != '.';
      entry.unstaged = entry.untracked || y != '.';
      entry.conflicted = kind == EntryKind::Unmerged;
      entry.exists = entry.untracked || (x != 'D' && y != 'D');
    }
    entry.relative_path = path;
    entry.old_relative_path = old_path;
    entry.status = xy;
    on_entry_(entry);
    at = after;
  }
  // Past the end once the whole output is read.
  next_ = at == std::string_view::npos ? output.size() + 1 : at;
}

GitStatusFilesText::GitStatusFilesText() : text_(1, '['), used_(1) {}

void GitStatusFilesText::begin(const GitExecutor& executor) {
  executor_ = &executor;
  prefix_.reset();
  // The escapes of a text that is valid UTF-8 are those of its pieces, so
  // the root's part is escaped once.
  if (std::optional<std::string> prefix = executor.join_prefix(); prefix && text::is_valid_utf8(*prefix)) {
    std::string scratch;
    prefix_ = std::string(escaped(*prefix, scratch));
  }
}

std::string_view GitStatusFilesText::escaped(std::string_view text, std::string& scratch) {
  if (json::needs_no_escape(text)) return text;
  scratch.clear();
  json::append_quoted(scratch, text);
  return std::string_view(scratch).substr(1, scratch.size() - 2);
}

void GitStatusFilesText::expect(std::size_t output_bytes) {
  // An entry's text is about ten times its record (the keys and flags
  // beside the path twice over); a little more room is no cost, as only
  // pages written to are ever faulted in. Making it once up front spares
  // the text being moved as it doubles.
  const std::size_t wanted = output_bytes * kTextBytesPerOutputByte;
  if (wanted >= kHugeRoomBytes && text_.capacity() < wanted) {
    text_.resize(used_);
    reserve_in_huge_pages(text_, wanted);
  }
}

char* GitStatusFilesText::room(std::size_t bytes) {
  if (text_.capacity() - used_ < bytes) {
    const std::size_t wanted = std::max(text_.capacity() * 2, used_ + bytes);
    // Thousands of entries make megabytes of text.
    if (wanted >= kHugeRoomBytes) {
      text_.resize(used_);
      reserve_in_huge_pages(text_, wanted);
    } else {
      text_.reserve(wanted);
    }
  }
  // Only what is about to be written is cleared first.
  if (text_.size() < used_ + bytes) text_.resize(used_ + bytes);
  return reinterpret_cast<char*>(text_.data()) + used_;
}

void GitStatusFilesText::add(const GitStatusEntry& entry) {
  // The entries are valid UTF-8 (the reader repairs those that are not).
  const std::string_view relative = escaped(entry.relative_path, relative_scratch_);
  std::string_view path_head;
  std::string_view path_tail = relative;
  if (prefix_ && !entry.relative_path.empty() && entry.relative_path.front() != '/') {
    path_head = *prefix_;
  } else {
    joined_ = executor_->join(entry.relative_path);
    path_tail = escaped(joined_, path_scratch_);
  }
  const std::optional<std::string_view> old_path =
      entry.old_relative_path ? std::optional(escaped(*entry.old_relative_path, old_scratch_)) : std::nullopt;

  // What follows the relative path depends on the status and the flags
  // alone, unless there is an old path: thousands of untracked or ignored
  // entries in a row share it, and it is laid out once for them.
  const unsigned flags = (entry.staged ? 1u : 0u) | (entry.unstaged ? 2u : 0u) | (entry.conflicted ? 4u : 0u) |
                         (entry.untracked ? 8u : 0u) | (entry.ignored ? 16u : 0u) | (entry.submodule ? 32u : 0u) |
                         (entry.exists ? 64u : 0u);
  if (!tail_flags_ || *tail_flags_ != flags || tail_status_ != entry.status) {
    tail_flags_ = flags;
    tail_status_.assign(entry.status);
    tail_.assign(R"(,"status":")");
    tail_.append(escaped(entry.status, status_scratch_));
    tail_.push_back('"');
    const auto flag = [this](std::string_view key, bool value) {
      tail_.append(key);
      tail_.append(value ? "true" : "false");
    };
    flag(R"(,"staged":)", entry.staged);
    flag(R"(,"unstaged":)", entry.unstaged);
    flag(R"(,"conflicted":)", entry.conflicted);
    flag(R"(,"untracked":)", entry.untracked);
    flag(R"(,"ignored":)", entry.ignored);
    flag(R"(,"submodule":)", entry.submodule);
    flag(R"(,"exists":)", entry.exists);
    tail_.push_back('}');
  }

  constexpr std::string_view kOldPathKey = R"(","oldRelativePath":)";
  char* const start = room(64 + path_head.size() + path_tail.size() + relative.size() +
                           (old_path ? old_path->size() : 0) + tail_.size());
  char* out = start;
  const auto put = [&out](std::string_view piece) {
    // An empty piece may have no data at all, which memcpy must not get.
    if (piece.empty()) return;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(first_ ? std::string_view(R"({"path":")") : std::string_view(R"(,{"path":")"));
  first_ = false;
  put(path_head);
  put(path_tail);
  put(R"(","relativePath":")");
  put(relative);
  put(kOldPathKey);
  if (old_path) {
    put("\"");
    put(*old_path);
    put("\"");
  } else {
    put("null");
  }
  put(tail_);
  used_ += static_cast<std::size_t>(out - start);
}

std::vector<std::uint8_t> GitStatusFilesText::take() {
  room(1)[0] = ']';
  text_.resize(used_ + 1);
  std::vector<std::uint8_t> out;
  out.swap(text_);
  text_.assign(1, '[');
  used_ = 1;
  first_ = true;
  return out;
}

GitStatusFile git_status_file(const GitExecutor& executor, const GitStatusEntry& entry) {
  GitStatusFile file;
  file.path = executor.join(entry.relative_path);
  file.relative_path = std::string(entry.relative_path);
  if (entry.old_relative_path) file.old_relative_path = std::string(*entry.old_relative_path);
  file.status = std::string(entry.status);
  file.staged = entry.staged;
  file.unstaged = entry.unstaged;
  file.conflicted = entry.conflicted;
  file.untracked = entry.untracked;
  file.ignored = entry.ignored;
  file.submodule = entry.submodule;
  file.exists = entry.exists;
  return file;
}

GitStatusSnapshot parse_porcelain_v2_status(const GitExecutor& executor, std::string_view stdout_bytes) {
  GitStatusSnapshot snapshot;
  snapshot.generated_at_ms = git_wall_clock_ms();
  snapshot.repository = true;
  snapshot.root = executor.root();
  // At most one entry per record: growing the list instead would move every
  // entry again and again on large work trees.
  snapshot.files.reserve(static_cast<std::size_t>(std::count(stdout_bytes.begin(), stdout_bytes.end(), '\0')) + 1);
  PorcelainStatusReader reader(
      snapshot, [&](const GitStatusEntry& entry) { snapshot.files.push_back(git_status_file(executor, entry)); });
  reader.finish(stdout_bytes);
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
