#include "apiclient/history_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "apiclient/codec.h"
#include "apiclient/store.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/fd_io.h"
#include "storage/json_store.h"
#include "text/time_text.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The file: the magic, the digest of the store file it applies to, the
// journal's key, then records. A record:
//   the sizes of its steps (compact JSON) and of the body it carries
//     (little-endian, 32 bits each), and their check;
//   the steps, the body;
//   their check, and a line feed.
// Each check is the first 8 bytes of the SHA-256 of the key and what it
// covers: the sizes, or the sizes, steps and body. The record's last byte is
// never zero, so that a record whose end is zeros is one whose write did not
// reach its end, and one bit changed never makes it look so.
//
// The earlier format: magic "QVAPIHJ1" and the digest, then records of the
// sizes, the steps, the body and the check of all of that, without a key.
constexpr std::string_view kMagic = "QVAPIHJ2";
constexpr std::string_view kEarlierMagic = "QVAPIHJ1";
constexpr std::size_t kDigestBytes = sizeof(text::Sha256Digest);
constexpr std::size_t kKeyBytes = sizeof(HistoryJournalKey);
constexpr std::size_t kHeaderBytes = kMagic.size() + kDigestBytes + kKeyBytes;
constexpr std::size_t kEarlierHeaderBytes = kEarlierMagic.size() + kDigestBytes;
constexpr std::size_t kSizeBytes = 8;
constexpr std::size_t kCheckBytes = 8;
constexpr std::size_t kHeadBytes = kSizeBytes + kCheckBytes;
constexpr char kRecordEnd = '\n';
constexpr std::size_t kTailBytes = kCheckBytes + 1;
// The room made ahead for records at a time.
constexpr std::uint64_t kRoomBytes = 1024 * 1024;

void put_u32(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

std::string_view key_text(const HistoryJournalKey& key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string header(const text::Sha256Digest& digest, const HistoryJournalKey& key) {
  std::string out(kMagic);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out.append(key_text(key));
  return out;
}

text::Sha256Digest keyed_digest(const HistoryJournalKey& key, std::string_view covered) {
  return text::sha256_pieces({key_text(key), covered});
}

// The record around its steps, given in pieces, and body.
std::string frame(const HistoryJournalKey& key, std::initializer_list<std::string_view> steps_pieces,
                  std::string_view body) {
  std::size_t steps = 0;
  for (const std::string_view piece : steps_pieces) steps += piece.size();
  std::string out;
  out.reserve(kHeadBytes + steps + body.size() + kTailBytes);
  out.resize(kSizeBytes);
  put_u32(out.data(), static_cast<std::uint32_t>(steps));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(body.size()));
  const text::Sha256Digest head = keyed_digest(key, out);
  out.append(reinterpret_cast<const char*>(head.data()), kCheckBytes);
  for (const std::string_view piece : steps_pieces) out.append(piece);
  out.append(body);
  const text::Sha256Digest check =
      text::sha256_pieces({key_text(key), std::string_view(out).substr(0, kSizeBytes),
                           std::string_view(out).substr(kHeadBytes)});
  out.append(reinterpret_cast<const char*>(check.data()), kCheckBytes);
  out.push_back(kRecordEnd);
  return out;
}

// A value of a step, after the comma that parts it from the one before.
template <class T>
void append_value(std::string& out, const T& value) {
  out.push_back(',');
  json::append_text(out, value);
}

// ---- the steps' effects, shared by the change and the replay ----------------

void apply_insert_front(ApiClientData& data, HistoryEntry entry) {
  data.history.insert(data.history.begin(), std::move(entry));
}

void apply_remove_entry(ApiClientData& data, const std::string& id) {
  std::erase_if(data.history, [&id](const HistoryEntry& entry) { return entry.id == id; });
  data.history_payloads.erase(id);
}

// The entry with `id` known to stand at `at`, and only there.
void apply_remove_entry_at(ApiClientData& data, const std::string& id, std::size_t at) {
  if (at >= data.history.size() || data.history[at].id != id) {
    apply_remove_entry(data, id);
    return;
  }
  data.history.erase(data.history.begin() + static_cast<std::ptrdiff_t>(at));
  data.history_payloads.erase(id);
}

void clear_body_fields(HistoryPayload& payload) {
  payload.body_handle.reset();
  payload.body_sha256.reset();
  payload.body_size = 0;
}

// The removed body files a change holds open at most (drop_body), and the
// size from which a body's file is held: the release of a smaller one costs
// less than handing it on.
constexpr std::size_t kHeldDroppedFiles = 8;
constexpr std::uint64_t kHeldDroppedBytes = 1024 * 1024;

void apply_delete_body(ApiClientData& data, const std::string& id) {
  const auto found = data.history_payloads.find(id);
  if (found != data.history_payloads.end()) clear_body_fields(found->second);
}

void apply_favorite(ApiClientData& data, const std::string& id, bool favorite) {
  const auto found = data.history_payloads.find(id);
  if (found != data.history_payloads.end()) found->second.favorite = favorite;
}

void apply_strip(ApiClientData& data, std::size_t index) {
  for (std::size_t i = index; i < data.history.size(); ++i) {
    data.history[i].response_headers.clear();
    data.history[i].response_body_snippet.reset();
  }
}

}  // namespace

// A body kept in a record only needs forgetting: it has no file yet (a save
// writes the files of those still kept, and forgets them all; an older file
// under its handle went when it was filed). Any other body's file goes: its
// name at once, the file itself (its pages and blocks, tens of milliseconds
// for a large body) with the last hold on it, which the change keeps for
// whoever takes it (take_dropped_files): a send whose recording drops an old
// large body does not wait for that. O_PATH opens nothing and never waits on
// what stands under the name. A change holds a few at most; the rest, and
// small ones, go at once.
void HistoryChange::drop_body(const std::optional<std::string>& handle, std::uint64_t size) {
  if (!handle) return;
  if (journal_bodies_.erase(*handle) > 0) return;
  if (!is_valid_history_body_handle(*handle)) return;
  const fs::path path = bodies_dir_ / *handle;
  UniqueFd held;
  if (size >= kHeldDroppedBytes && dropped_files_.size() < kHeldDroppedFiles) {
    held.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (held && !ec) dropped_files_.push_back(std::move(held));
}

// ---- HistoryFacts ----------------------------------------------------------------

std::size_t HistoryIdHash::operator()(std::string_view id) const {
  if (id.size() < 8) return std::hash<std::string_view>{}(id);
  std::uint64_t head = 0;
  std::memcpy(&head, id.data(), 8);
  return static_cast<std::size_t>((head ^ id.size()) * 0x9E3779B97F4A7C15ull);
}

void HistoryFacts::learn(const ApiClientData& data) {
  ids.clear();
  with_body.clear();
  earliest.reset();
  repeated_ids = false;
  for (const HistoryEntry& entry : data.history) {
    if (++ids[entry.id] > 1) repeated_ids = true;
    const auto payload = data.history_payloads.find(entry.id);
    if (payload != data.history_payloads.end() && payload->second.favorite) continue;
    const std::optional<text::TimePoint> stamp = text::parse_rfc3339(entry.executed_at);
    if (stamp && (!earliest || *stamp < *earliest)) earliest = *stamp;
  }
  for (const auto& [id, payload] : data.history_payloads) {
    if (payload.body_handle) with_body.insert(id);
  }
  known = true;
}

// ---- HistoryChange -------------------------------------------------------------

HistoryChange::HistoryChange(ApiClientData& data, fs::path bodies_dir,
                             std::map<std::string, std::string>& journal_bodies, HistoryFacts* facts)
    : data_(data),
      bodies_dir_(std::move(bodies_dir)),
      journal_bodies_(journal_bodies),
      facts_(facts),
      steps_("[") {
  // Room for a send's steps, which carry its request and response headers.
  steps_.reserve(2048);
}

HistoryChange::~HistoryChange() = default;

HistoryFacts* HistoryChange::facts() {
  if (facts_ && !facts_->known) facts_->learn(data_);
  return facts_;
}

// Each step is an array whose first element names it.
void HistoryChange::begin_step(std::string_view name) {
  if (step_count_++ > 0) steps_.push_back(',');
  steps_.push_back('[');
  json::append_quoted(steps_, name);
}

void HistoryChange::insert_front(HistoryEntry entry) {
  begin_step("insert");
  append_value(steps_, entry);
  steps_.push_back(']');
  if (facts_ && facts_->known) {
    if (++facts_->ids[entry.id] > 1) facts_->repeated_ids = true;
    // An entry counts for age unless a favourite payload is filed under
    // its id already.
    const auto payload = data_.history_payloads.find(entry.id);
    const bool favorite = payload != data_.history_payloads.end() && payload->second.favorite;
    const std::optional<text::TimePoint> stamp = text::parse_rfc3339(entry.executed_at);
    if (!favorite && stamp && (!facts_->earliest || *stamp < *facts_->earliest)) facts_->earliest = *stamp;
  }
  apply_insert_front(data_, std::move(entry));
}

void HistoryChange::put_payload(const std::string& id, HistoryPayload payload,
                                std::optional<std::string_view> embedded_body) {
  begin_step("payload");
  append_value(steps_, id);
  append_value(steps_, payload);
  append_value(steps_, embedded_body.has_value());
  steps_.push_back(']');
  // A body an earlier record carried for a payload filed here is not this
  // one's: it is neither read back nor written as its file.
  if (const auto held = data_.history_payloads.find(id);
      held != data_.history_payloads.end() && held->second.body_handle) {
    const std::string& handle = *held->second.body_handle;
    // A file of the earlier payload under the handle this body is kept
    // under goes now: dropping a body kept in a record touches no file.
    if (journal_bodies_.erase(handle) == 0 && embedded_body && payload.body_handle == handle &&
        is_valid_history_body_handle(handle)) {
      std::error_code ec;
      fs::remove(bodies_dir_ / handle, ec);
    }
  }
  if (payload.body_handle) journal_bodies_.erase(*payload.body_handle);
  // One body per record: a second one would replace the first.
  if (embedded_body && payload.body_handle) {
    body_.assign(*embedded_body);
    journal_bodies_.insert_or_assign(*payload.body_handle, std::string(*embedded_body));
  }
  if (facts_ && facts_->known) {
    // A favourite replaced by no favourite: its older entries count for age
    // again, which only a walk tells.
    const auto held = data_.history_payloads.find(id);
    if (held != data_.history_payloads.end() && held->second.favorite && !payload.favorite) facts_->known = false;
    if (payload.body_handle) {
      facts_->with_body.insert(id);
    } else {
      facts_->with_body.erase(id);
    }
  }
  data_.history_payloads.insert_or_assign(id, std::move(payload));
}

void HistoryChange::remove_entry(const std::string& id, std::optional<std::size_t> at) {
  if (const auto found = data_.history_payloads.find(id); found != data_.history_payloads.end()) {
    drop_body(found->second.body_handle, found->second.body_size);
  }
  // An id the list holds once goes from where it stands: the rest of the
  // list need not be searched, now or when the record is read back.
  begin_step("remove");
  append_value(steps_, id);
  if (at && *at < data_.history.size() && data_.history[*at].id == id && facts_ && facts_->known &&
      !facts_->repeated_ids) {
    append_value(steps_, *at);
    apply_remove_entry_at(data_, id, *at);
  } else {
    apply_remove_entry(data_, id);
  }
  steps_.push_back(']');
  if (facts_ && facts_->known) {
    facts_->ids.erase(id);
    facts_->with_body.erase(id);
  }
}

void HistoryChange::delete_body(const std::string& id) {
  begin_step("delete_body");
  append_value(steps_, id);
  steps_.push_back(']');
  const auto found = data_.history_payloads.find(id);
  if (found == data_.history_payloads.end()) return;
  drop_body(found->second.body_handle, found->second.body_size);
  clear_body_fields(found->second);
  if (facts_ && facts_->known) facts_->with_body.erase(id);
}

void HistoryChange::set_favorite(const std::string& id, bool favorite) {
  begin_step("favorite");
  append_value(steps_, id);
  append_value(steps_, favorite);
  steps_.push_back(']');
  apply_favorite(data_, id, favorite);
  // An entry that is a favourite no more counts for age again.
  if (facts_ && !favorite) facts_->known = false;
}

void HistoryChange::strip_details_from(std::size_t index) {
  begin_step("strip");
  append_value(steps_, index);
  steps_.push_back(']');
  apply_strip(data_, index);
}

void HistoryChange::set_save_response_bodies(bool enabled) {
  begin_step("save_bodies");
  append_value(steps_, enabled);
  steps_.push_back(']');
  data_.save_response_bodies = enabled;
}

bool HistoryChange::empty() const { return step_count_ == 0; }

std::string HistoryChange::record(const HistoryJournalKey& key) const { return frame(key, {steps_, "]"}, body_); }

std::string history_journal_record(const HistoryJournalKey& key, std::string_view steps, std::string_view body) {
  return frame(key, {steps}, body);
}

// ---- reading back ----------------------------------------------------------------

namespace {

bool only_zeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// What stands at a place of the journal.
enum class Found {
  // A record that checks.
  Record,
  // Nothing but zeros from here on: the end.
  End,
  // A record cut short by the end of what was written.
  Torn,
  // A whole record that does not check.
  Damaged,
};

struct Probe {
  Found found = Found::End;
  // Where the record ends; for a damaged record, 0 when its sizes do not
  // check (nobody knows where it ends then).
  std::uint64_t next = 0;
};

class JournalReader {
 public:
  JournalReader(std::string_view bytes, bool earlier_format, const HistoryJournalKey& key)
      : bytes_(bytes), earlier_format_(earlier_format), key_(key) {
    // Past the last byte that is not zero: room made ahead is zeros, and
    // every record ends in a byte that is not.
    written_ = bytes.size();
    while (written_ > 0 && bytes[written_ - 1] == '\0') --written_;
  }

  std::uint64_t written() const { return written_; }

  Probe at(std::uint64_t at) const { return earlier_format_ ? earlier_at(at) : current_at(at); }

  // The first place from `from` on where a record begins that checks, and
  // every record after it too, each where the one before ends, up to the end
  // of what was written. Bytes framed as records inside a body may check,
  // but a chain of them runs into the rest of the body's own record (its
  // check, made over the whole body, comes after them), never to the end.
  std::optional<std::uint64_t> resync(std::uint64_t from) {
    for (std::uint64_t place = from; place < written_; ++place) {
      if (records_to_end(place)) return place;
    }
    return std::nullopt;
  }

 private:
  bool head_checks(std::uint64_t at) const {
    const text::Sha256Digest check = keyed_digest(key_, bytes_.substr(at, kSizeBytes));
    return std::memcmp(check.data(), bytes_.data() + at + kSizeBytes, kCheckBytes) == 0;
  }

  // The sizes of a record at `at` and where it would end.
  struct Frame {
    std::uint64_t steps;
    std::uint64_t body;
    std::uint64_t end;
  };
  Frame frame_at(std::uint64_t at, std::uint64_t head) const {
    const std::uint64_t steps = get_u32(bytes_.data() + at);
    const std::uint64_t body = get_u32(bytes_.data() + at + 4);
    return {steps, body, at + head + steps + body + (earlier_format_ ? kCheckBytes : kTailBytes)};
  }

  // Whether the framing around the steps and body is as written (cheap), and
  // whether their check holds.
  bool framed(std::uint64_t at, const Frame& f) const {
    return f.steps != 0 && bytes_[at + kHeadBytes] == '[' && bytes_[f.end - 1] == kRecordEnd;
  }
  bool content_checks(std::uint64_t at, const Frame& f) const {
    const text::Sha256Digest check = text::sha256_pieces(
        {key_text(key_), bytes_.substr(at, kSizeBytes), bytes_.substr(at + kHeadBytes, f.steps + f.body)});
    return std::memcmp(check.data(), bytes_.data() + f.end - kTailBytes, kCheckBytes) == 0;
  }

  Probe current_at(std::uint64_t at) const {
    if (at >= written_) return {Found::End};
    if (written_ - at < kHeadBytes) return {Found::Torn};
    if (!head_checks(at)) return {Found::Damaged};
    const Frame f = frame_at(at, kHeadBytes);
    if (f.end > written_) return {Found::Torn};
    if (!framed(at, f) || !content_checks(at, f)) return {Found::Damaged, f.end};
    return {Found::Record, f.end};
  }

  // Without a check of the sizes, a record that does not check may be one
  // whose sizes are damaged: reading goes on only where a record is found
  // again (resync), and one that reaches past what was written is taken
  // for torn unless one is.
  Probe earlier_at(std::uint64_t at) const {
    if (at >= written_) return {Found::End};
    if (bytes_.size() - at < kSizeBytes) return {Found::Torn};
    std::uint64_t next = 0;
    if (earlier_record_at(at, next)) return {Found::Record, next};
    return {frame_at(at, kSizeBytes).end > written_ ? Found::Torn : Found::Damaged};
  }

  bool earlier_record_at(std::uint64_t at, std::uint64_t& next) const {
    if (bytes_.size() - at < kSizeBytes) return false;
    const Frame f = frame_at(at, kSizeBytes);
    // Its check may end in zeros, which `written_` does not count.
    if (f.steps == 0 || f.end > bytes_.size() || bytes_[at + kSizeBytes] != '[') return false;
    const text::Sha256Digest check = text::sha256_bytes(bytes_.substr(at, f.end - at - kCheckBytes));
    if (std::memcmp(check.data(), bytes_.data() + f.end - kCheckBytes, kCheckBytes) != 0) return false;
    next = f.end;
    return true;
  }

  // A record that checks at `at` (the cheap tests first: most places of a
  // search fail them), and where it ends.
  bool record_at(std::uint64_t at, std::uint64_t& next) const {
    if (earlier_format_) return earlier_record_at(at, next);
    if (written_ - at < kHeadBytes) return false;
    const Frame f = frame_at(at, kHeadBytes);
    if (f.end > written_ || !framed(at, f) || !head_checks(at) || !content_checks(at, f)) return false;
    next = f.end;
    return true;
  }

  // Whether the records from `from` on each check up to the end of what was
  // written. The places of a chain that failed fail again from anywhere:
  // they are not tried twice.
  bool records_to_end(std::uint64_t from) {
    std::vector<std::uint64_t> chain;
    std::uint64_t place = from;
    while (place < written_) {
      if (failed_.size() > place && failed_[place]) break;
      std::uint64_t next = 0;
      if (!record_at(place, next)) break;
      chain.push_back(place);
      place = next;
    }
    if (place >= written_) return true;
    if (chain.empty()) return false;
    if (failed_.empty()) failed_.resize(written_, false);
    for (const std::uint64_t failed : chain) failed_[failed] = true;
    return false;
  }

  std::string_view bytes_;
  bool earlier_format_;
  const HistoryJournalKey& key_;
  std::uint64_t written_;
  std::vector<bool> failed_;
};

}  // namespace

HistoryJournalContent read_history_journal(const fs::path& path, const text::Sha256Digest& store_digest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string file;
  if (read_whole_fd(fd.get(), file) != 0) return {};
  return read_history_journal_bytes(std::move(file), store_digest);
}

HistoryJournalContent read_history_journal_bytes(std::string file, const text::Sha256Digest& store_digest) {
  HistoryJournalContent content;
  const std::string_view bytes(file);
  const std::string_view digest(reinterpret_cast<const char*>(store_digest.data()), store_digest.size());
  std::size_t at = 0;
  if (bytes.size() >= kHeaderBytes && bytes.starts_with(kMagic) && bytes.substr(kMagic.size(), kDigestBytes) == digest) {
    std::memcpy(content.key.data(), bytes.data() + kMagic.size() + kDigestBytes, kKeyBytes);
    at = kHeaderBytes;
  } else if (bytes.size() >= kEarlierHeaderBytes && bytes.starts_with(kEarlierMagic) &&
             bytes.substr(kEarlierMagic.size(), kDigestBytes) == digest) {
    content.earlier_format = true;
    at = kEarlierHeaderBytes;
  } else {
    return content;
  }
  content.applies = true;
  JournalReader reader(bytes, content.earlier_format, content.key);
  for (;;) {
    const Probe probe = reader.at(at);
    if (probe.found == Found::End) break;
    if (probe.found == Found::Record) {
      // The steps' size stays with them: the body follows the steps.
      const std::size_t skip = content.earlier_format ? kSizeBytes : kHeadBytes;
      const std::size_t tail = content.earlier_format ? kCheckBytes : kTailBytes;
      HistoryJournalContent::Record record{at, std::string(bytes.substr(at, 4))};
      record.bytes.append(bytes.substr(at + skip, probe.next - at - skip - tail));
      content.records.push_back(std::move(record));
      at = probe.next;
      continue;
    }
    if (probe.found == Found::Damaged && probe.next != 0) {
      content.damaged.push_back({at, probe.next - at});
      at = probe.next;
      continue;
    }
    // Where the next record begins is not known: a damaged record's sizes,
    // or, in the earlier format, a record that does not check.
    if (probe.found == Found::Damaged || content.earlier_format) {
      if (const std::optional<std::uint64_t> next = reader.resync(at + 1)) {
        content.damaged.push_back({at, *next - at});
        at = *next;
        continue;
      }
    }
    // Nothing after it reads: a damaged record is all the rest; a torn one
    // is a write cut short.
    if (probe.found == Found::Damaged) content.damaged.push_back({at, reader.written() - at});
    break;
  }
  content.end = at;
  content.size = bytes.size();
  content.clean_tail = at >= reader.written();
  if (!content.damaged.empty()) content.file = std::move(file);
  return content;
}

std::optional<std::string> history_journal_with_records(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string bytes;
  if (read_whole_fd(fd.get(), bytes) != 0) return std::nullopt;
  const std::size_t header = bytes.starts_with(kMagic)          ? kHeaderBytes
                             : bytes.starts_with(kEarlierMagic) ? kEarlierHeaderBytes
                                                                : 0;
  if (header == 0 || bytes.size() <= header || only_zeros(std::string_view(bytes).substr(header))) return std::nullopt;
  return bytes;
}

bool replay_history_record(ApiClientData& data, std::string_view record, std::map<std::string, std::string>& bodies) {
  if (record.size() < 4) return false;
  const std::uint32_t steps_size = get_u32(record.data());
  if (record.size() - 4 < steps_size) return false;
  const std::string_view body = record.substr(4 + steps_size);
  // The steps are decoded whole before any applies, so a record that does
  // not read changes nothing.
  struct Step {
    std::string name;
    std::string id;
    std::optional<HistoryEntry> entry;
    std::optional<HistoryPayload> payload;
    bool flag = false;
    std::size_t index = 0;
  };
  std::vector<Step> decoded;
  try {
    const Json steps = json::parse(record.substr(4, steps_size));
    if (!steps.is_array()) return false;
    for (const Json& s : steps) {
      if (!s.is_array() || s.empty() || !s[0].is_string()) return false;
      Step out;
      out.name = s[0].get<std::string>();
      if (out.name == "insert" && s.size() == 2) {
        out.entry = json::decode_value<HistoryEntry>(s[1]);
      } else if (out.name == "payload" && s.size() == 4 && s[1].is_string() && s[3].is_boolean()) {
        out.id = s[1].get<std::string>();
        out.payload = json::decode_value<HistoryPayload>(s[2]);
        out.flag = s[3].get<bool>();
      } else if (out.name == "remove" && s.size() == 3 && s[1].is_string() && s[2].is_number_unsigned()) {
        out.id = s[1].get<std::string>();
        out.index = s[2].get<std::size_t>();
        out.flag = true;
      } else if ((out.name == "remove" || out.name == "delete_body") && s.size() == 2 && s[1].is_string()) {
        out.id = s[1].get<std::string>();
      } else if (out.name == "favorite" && s.size() == 3 && s[1].is_string() && s[2].is_boolean()) {
        out.id = s[1].get<std::string>();
        out.flag = s[2].get<bool>();
      } else if (out.name == "strip" && s.size() == 2 && s[1].is_number_unsigned()) {
        out.index = s[1].get<std::size_t>();
      } else if (out.name == "save_bodies" && s.size() == 2 && s[1].is_boolean()) {
        out.flag = s[1].get<bool>();
      } else {
        return false;
      }
      decoded.push_back(std::move(out));
    }
  } catch (const std::exception&) {
    return false;
  }
  for (Step& s : decoded) {
    if (s.name == "insert") {
      apply_insert_front(data, std::move(*s.entry));
    } else if (s.name == "payload") {
      if (s.flag && s.payload->body_handle) bodies.insert_or_assign(*s.payload->body_handle, std::string(body));
      data.history_payloads.insert_or_assign(s.id, std::move(*s.payload));
    } else if (s.name == "remove") {
      if (s.flag) {
        apply_remove_entry_at(data, s.id, s.index);
      } else {
        apply_remove_entry(data, s.id);
      }
    } else if (s.name == "delete_body") {
      apply_delete_body(data, s.id);
    } else if (s.name == "favorite") {
      apply_favorite(data, s.id, s.flag);
    } else if (s.name == "strip") {
      apply_strip(data, s.index);
    } else {
      data.save_response_bodies = s.flag;
    }
  }
  return true;
}

// ---- HistoryJournal -------------------------------------------------------------

bool HistoryJournal::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint64_t HistoryJournal::size() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void HistoryJournal::resume(const fs::path& path, const HistoryJournalContent& content) {
  // Records of the earlier format are folded in, never written on.
  if (content.earlier_format) throw internal_error("diário do histórico no formato anterior retomado");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw_io_errno(errno);
  std::lock_guard lock(mutex_);
  fd_ = std::move(fd);
  path_ = path;
  key_ = content.key;
  end_ = content.end;
  durable_end_ = content.end;
  // The torn rest is cut away; room made ahead stays.
  capacity_ = content.end;
  if (!content.clean_tail && ::ftruncate(fd_.get(), static_cast<off_t>(content.end)) != 0) {
    throw_write_errno(errno, path);
  }
  if (content.clean_tail) capacity_ = content.size;
  open_ = true;
}

int HistoryJournal::make_room(std::uint64_t bytes) {
  if (end_ + bytes <= capacity_) return 0;
  static const std::string zeros(64 * 1024, '\0');
  const std::uint64_t wanted = (end_ + bytes + kRoomBytes - 1) / kRoomBytes * kRoomBytes;
  while (capacity_ < wanted) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), wanted - capacity_));
    const ssize_t wrote = ::pwrite(fd_.get(), zeros.data(), n, static_cast<off_t>(capacity_));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    capacity_ += static_cast<std::uint64_t>(wrote);
  }
  return 0;
}

void HistoryJournal::start(const fs::path& path, const text::Sha256Digest& store_digest) {
  std::unique_lock lock(mutex_);
  open_ = false;
  if (!fd_) {
    lock.unlock();
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
      // Records flushed into a new file are on disk only once its name is:
      // the first flush puts the name there first. A store read at the
      // first use of the API client does not wait for that folder's flush.
      lock.lock();
      unsynced_name_ = path;
      lock.unlock();
    } else if (errno == EEXIST) {
      fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    }
    if (!fd) throw_io_errno(errno);
    lock.lock();
    fd_ = std::move(fd);
  }
  path_ = path;
  // A new key for every journal: the records of another one never check here.
  text::random_bytes(key_);
  const std::string bytes = header(store_digest, key_);
  if (::ftruncate(fd_.get(), 0) != 0) throw_write_errno(errno, path);
  if (::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw_write_errno(errno != 0 ? errno : EIO, path);
  }
  open_ = true;
  end_ = bytes.size();
  capacity_ = end_;
  // The header needs no flush of its own (see above); whatever is flushed
  // from now on is flushed together with it. The store file written before
  // holds every record appended so far, also one a failed flush left
  // waiting.
  durable_end_ = end_;
  durable_ = appended_;
  failure_ = 0;
  flushed_.notify_all();
}

void HistoryJournal::all_on_disk() {
  std::lock_guard lock(mutex_);
  durable_ = appended_;
  durable_end_ = end_;
  failure_ = 0;
  flushed_.notify_all();
}

void HistoryJournal::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void HistoryJournal::remove(const fs::path& path) {
  std::unique_lock lock(mutex_);
  // A flush under way keeps the descriptor it flushes until it is done.
  flushed_.wait(lock, [&] { return !flushing_; });
  open_ = false;
  fd_ = UniqueFd();
  end_ = 0;
  capacity_ = 0;
  durable_end_ = 0;
  unsynced_name_.reset();
  ::unlink(path.c_str());
}

void HistoryJournal::make_room_ahead() {
  std::lock_guard lock(mutex_);
  if (!open_ || failure_ != 0 || capacity_ >= end_ + kRoomBytes / 2) return;
  const std::uint64_t from = capacity_;
  if (make_room(kRoomBytes / 2) != 0) {
    // The room made so far stays; an append makes the rest.
    return;
  }
  (void)::sync_file_range(fd_.get(), static_cast<off64_t>(from), 0, SYNC_FILE_RANGE_WRITE);
}

bool HistoryJournal::holds_records() const {
  std::lock_guard lock(mutex_);
  return end_ > kHeaderBytes;
}

HistoryJournal::Ticket HistoryJournal::append(const HistoryChange& change) {
  std::lock_guard lock(mutex_);
  const std::string record = change.record(key_);
  const auto fail = [&](int error_number) {
    // Cut back, so that nothing torn lies before the next record; a journal
    // that cannot be cut back takes no more records.
    if (::ftruncate(fd_.get(), static_cast<off_t>(end_)) != 0) open_ = false;
    capacity_ = end_;
    throw_write_errno(error_number, path_);
  };
  if (const int error_number = make_room(record.size())) fail(error_number);
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::pwrite(fd_.get(), record.data() + written, record.size() - written,
                               static_cast<off_t>(end_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  end_ += record.size();
  return ++appended_;
}

bool HistoryJournal::lost(Ticket ticket) const {
  return std::any_of(lost_.begin(), lost_.end(),
                     [ticket](const auto& range) { return ticket >= range.first && ticket <= range.second; });
}

int HistoryJournal::wait(Ticket ticket) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (lost(ticket)) return lost_error_;
    if (durable_ >= ticket) return 0;
    // A failed flush is settled by recover() before anyone flushes again: a
    // second flush could report success for pages the first one lost.
    if (!flushing_ && failure_ == 0) break;
    flushed_.wait(lock);
  }
  flushing_ = true;
  const Ticket target = appended_;
  const std::uint64_t target_end = end_;
  const int fd = fd_.get();
  const std::optional<fs::path> name = std::exchange(unsynced_name_, std::nullopt);
  lock.unlock();
  int error_number = name ? sync_parent_folder(*name) : 0;
  if (error_number == 0) error_number = ::fdatasync(fd) == 0 ? 0 : errno;
  lock.lock();
  flushing_ = false;
  if (name && error_number != 0 && !unsynced_name_) unsynced_name_ = name;
  // A compaction meanwhile may have put all of it on disk by other means.
  if (error_number == 0 || durable_ >= target) {
    if (target > durable_) {
      durable_ = target;
      durable_end_ = std::max(durable_end_, target_end);
    }
    flushed_.notify_all();
    return durable_ >= ticket && !lost(ticket) ? 0 : lost_error_;
  }
  failure_ = error_number;
  flushed_.notify_all();
  return error_number;
}

bool HistoryJournal::failed() const {
  std::lock_guard lock(mutex_);
  return failure_ != 0;
}

bool HistoryJournal::recover() {
  std::lock_guard lock(mutex_);
  if (failure_ == 0) return false;
  const bool cut = appended_ > durable_;
  if (cut) lost_.emplace_back(durable_ + 1, appended_);
  lost_error_ = failure_;
  if (::ftruncate(fd_.get(), static_cast<off_t>(durable_end_)) != 0) open_ = false;
  end_ = durable_end_;
  capacity_ = end_;
  durable_ = appended_;
  failure_ = 0;
  flushed_.notify_all();
  return cut;
}

}  // namespace qv
