#include "apiclient/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "apiclient/data.h"
#include "apiclient/secrets.h"
#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/named_thread.h"
#include "runtime/unique_fd.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// From this size on, a body's digest is taken on a thread of its own.
constexpr std::size_t kParallelDigestBytes = 1024 * 1024;
// From this many entries on, their URLs are masked beside the payloads'.
constexpr std::size_t kParallelMaskEntries = 1024;

void mask_secret_looking_rows(std::vector<KeyValueItem>& rows) {
  for (KeyValueItem& row : rows) {
    if (is_secret_looking_name(row.key) && !is_lone_variable_reference(row.value)) row.value = kHistoryMaskedValue;
  }
}

// Only user-info and a query hold what is masked: a URL with neither is
// left as it is unread (a long history's first read goes over every one).
bool may_hold_masked_parts(std::string_view url) {
  return url.find('@') != std::string_view::npos || url.find('?') != std::string_view::npos;
}

// Masks the URL in place; true when that changed it.
bool mask_url_in_place(std::string& url, std::string_view mask) {
  if (!may_hold_masked_parts(url)) return false;
  std::optional<std::string> masked = mask_url_secrets_if_any(url, mask);
  if (!masked || *masked == url) return false;
  url = std::move(*masked);
  return true;
}

bool is_favorite(const ApiClientData& data, const std::string& entry_id) {
  const auto found = data.history_payloads.find(entry_id);
  return found != data.history_payloads.end() && found->second.favorite;
}

// Drops the oldest entries that are not favourites until at most `limit`
// remain or only favourites are left to drop.
void cut_history(HistoryChange& change, std::uint64_t limit) {
  const ApiClientData& data = change.data();
  while (data.history.size() > limit) {
    const auto oldest = std::find_if(data.history.rbegin(), data.history.rend(),
                                     [&data](const HistoryEntry& entry) { return !is_favorite(data, entry.id); });
    if (oldest == data.history.rend()) return;
    const std::string id = oldest->id;
    change.remove_entry(id, static_cast<std::size_t>(data.history.rend() - oldest) - 1);
  }
}

// A stamp in UTC with "T" between date and time ("2025-01-31T09:30:00",
// a fraction, then "+00:00" or "Z"): its first 19 bytes order as instants
// do. A text of that outline that is no valid stamp at all orders anywhere,
// and is never old either way.
bool is_utc_stamp_outline(std::string_view stamp) {
  return stamp.size() >= 20 && stamp[10] == 'T' &&
         (stamp.ends_with("+00:00") || stamp.back() == 'Z' || stamp.back() == 'z');
}

// Entries that age out: not favourites, with an RFC 3339 stamp at least
// `max_age_days` whole days (truncated toward zero) before `now`; a stamp in
// the future is never old.
std::vector<std::string> aged_entries(const ApiClientData& data, std::uint64_t max_age_days, text::TimePoint now) {
  // The stamps written by the store are told young by their text alone: one
  // whose second comes after the limit's is younger than the limit.
  std::string limit;
  if (max_age_days <= 36'500) limit = text::rfc3339_auto(now - std::chrono::hours(24 * max_age_days)).substr(0, 19);
  std::vector<std::string> aged;
  for (const HistoryEntry& entry : data.history) {
    const std::string_view stamp = entry.executed_at;
    if (!limit.empty() && is_utc_stamp_outline(stamp) && stamp.compare(0, 19, limit) > 0) continue;
    const std::optional<text::TimePoint> executed = text::parse_rfc3339(stamp);
    if (!executed) continue;
    const std::int64_t age_days = std::chrono::duration_cast<std::chrono::hours>(now - *executed).count() / 24;
    if (age_days < 0 || static_cast<std::uint64_t>(age_days) < max_age_days) continue;
    if (!is_favorite(data, entry.id)) aged.push_back(entry.id);
  }
  return aged;
}

void prune_history(HistoryChange& change) {
  ApiClientData& data = change.data();
  HistoryFacts* facts = change.facts();
  const HistoryRetention retention = data.history_retention;
  const text::TimePoint now = text::now_utc();

  // No entry is older than the earliest stamp the facts know of.
  bool may_age = true;
  if (facts) {
    may_age = false;
    if (facts->earliest) {
      const std::int64_t days = std::chrono::duration_cast<std::chrono::hours>(now - *facts->earliest).count() / 24;
      may_age = days >= 0 && static_cast<std::uint64_t>(days) >= retention.max_age_days;
    }
  }
  if (may_age) {
    for (const std::string& id : aged_entries(data, retention.max_age_days, now)) change.remove_entry(id);
    // The earliest stamp left is learnt anew when next needed.
    if (facts) facts->known = false;
    facts = change.facts();
  }

  // Newest first. Few payloads still have a body: the entries are matched
  // against those alone, not looked up among all payloads one by one; with
  // every id in the list once, the walk ends at the last of them.
  HistoryIdSet local;
  if (!facts) {
    for (const auto& [id, payload] : data.history_payloads) {
      if (payload.body_handle) local.insert(id);
    }
  }
  const HistoryIdSet& with_body = facts ? facts->with_body : local;
  std::size_t unmet = facts && !facts->repeated_ids ? with_body.size() : std::numeric_limits<std::size_t>::max();
  std::uint64_t counted = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < data.history.size() && unmet > 0 && !with_body.empty(); ++i) {
    const HistoryEntry& entry = data.history[i];
    if (!with_body.contains(entry.id)) continue;
    if (unmet != std::numeric_limits<std::size_t>::max()) --unmet;
    const auto found = data.history_payloads.find(entry.id);
    if (found == data.history_payloads.end()) continue;
    const HistoryPayload& payload = found->second;
    if (!payload.body_handle || payload.favorite) continue;
    ++counted;
    total = payload.body_size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + payload.body_size;
    if (counted > retention.max_bodies || total > retention.max_disk_bytes) change.delete_body(entry.id);
  }

  cut_history(change, retention.max_entries);
}

// How a change of the history reaches the disk before its answer.
enum class Durability {
  // Flushed: the management commands' changes, like every other store's.
  Flushed,
  // Written: the kernel holds the record, and the group commit flushes it
  // within its window (a send's entry).
  Written,
};

// Runs body(change) under the store lock and commits what it changed of the
// history (store.h); returns once that is on disk, or for `Written` once its
// record is written. A journal grown by it is folded in after that, on the
// store's fold thread.
template <class F>
auto change_history(ApiClientStore& store, F&& body, Durability durability = Durability::Flushed) {
  HistoryJournal::Ticket ticket = 0;
  bool fold = false;
  std::vector<UniqueFd> dropped;
  auto result = store.with_history([&](ApiClientData& data, HistoryFacts& facts) {
    HistoryChange change(data, store.history_bodies_dir(), store.journal_bodies(), &facts);
    std::optional<decltype(body(change))> out;
    try {
      out.emplace(body(change));
    } catch (const AppError&) {
      // A refusal after some steps were taken: memory goes back to what the
      // files hold, as after a failed save.
      if (!change.empty()) reread_api_client_files(store, data);
      throw;
    }
    ticket = commit_api_history_change(store, data, change);
    fold = api_history_fold_wanted(store);
    dropped = change.take_dropped_files();
    return std::move(*out);
  });
  // The body files the change removed are let go beside the answer.
  store.body_flushes().let_go(std::move(dropped));
  if (durability == Durability::Written) {
    defer_api_history_change(store, ticket);
  } else {
    await_api_history_change(store, ticket);
  }
  if (fold) {
    try {
      request_api_history_fold(store);
    } catch (const std::system_error&) {
      // No thread for it now: the next change asks again.
    }
  }
  return result;
}

void delete_history_bodies(const fs::path& bodies_dir, ApiClientData& data, bool spare_favorites) {
  for (auto& [id, payload] : data.history_payloads) {
    if (spare_favorites && payload.favorite) continue;
    delete_history_body(bodies_dir, payload);
  }
}

// Writes the body under "<id>.tmp" and renames it onto its handle's name; a
// failure removes the temporary file, so no body file is left unnamed. The
// file's flush goes on in the store's body flushes, after the answer.
void write_history_body(ApiClientStore& store, const fs::path& bodies_dir, const std::string& entry_id,
                        const std::string& handle, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(bodies_dir, ec);
  if (ec) throw app_error_from_io(ec);
  const fs::path temp = bodies_dir / (entry_id + ".tmp");
  const fs::path target = bodies_dir / handle;
  auto fd = std::make_shared<UniqueFd>();
  try {
    *fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!*fd) throw_write_errno(errno, target);
    if (const int error = write_all_fd(fd->get(), bytes)) throw_write_errno(error, target);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw_write_errno(errno, target);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_write_errno(errno, target);
  } catch (const AppError&) {
    ::unlink(temp.c_str());
    throw;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    store.body_flushes().adopt(NamedThread("qv-api-body", [fd, done] {
                                 (void)::fsync(fd->get());
                                 done->store(true);
                               }),
                               done);
  } catch (const std::system_error&) {
    (void)::fsync(fd->get());
  }
}

std::string read_history_body(ApiClientStore& store, const HistoryPayload& payload, const CancellationToken& token) {
  const std::string& handle = *payload.body_handle;
  if (!is_valid_history_body_handle(handle)) throw validation_error("Handle de body histórico inválido.");
  // A body the journal still holds has no file yet.
  if (const auto kept = store.journal_bodies().find(handle); kept != store.journal_bodies().end()) {
    if (token.is_cancelled()) {
      throw new_app_error(AppErrorKind::Canceled, "Carregamento da resposta histórica cancelado.");
    }
    if (text::sha256_hex(kept->second) != payload.body_sha256) {
      throw validation_error("O body histórico falhou na validação de integridade.");
    }
    return kept->second;
  }
  const fs::path path = store.history_bodies_dir() / handle;
  // A body recorded a moment ago may still be on its way into its file.
  store.body_flushes().wait_written(handle);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_io_errno(errno);
  std::string bytes;
  // Room for the last read too, which finds the end: the buffer is never
  // grown (and copied) for a body of the recorded size.
  bytes.reserve(static_cast<std::size_t>(std::min(payload.body_size, kHistoryBodyReserveLimit)) +
                kHistoryBodyReadChunk);
  for (;;) {
    if (token.is_cancelled()) {
      throw new_app_error(AppErrorKind::Canceled, "Carregamento da resposta histórica cancelado.");
    }
    const std::size_t held = bytes.size();
    bytes.resize(held + kHistoryBodyReadChunk);
    const ssize_t got = ::read(fd.get(), bytes.data() + held, kHistoryBodyReadChunk);
    if (got < 0) {
      const int error_number = errno;
      bytes.resize(held);
      if (error_number == EINTR) continue;
      throw_io_errno(error_number);
    }
    bytes.resize(held + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (text::sha256_hex(bytes) != payload.body_sha256) {
    throw validation_error("O body histórico falhou na validação de integridade.");
  }
  return bytes;
}

ApiSendResult rebuild_response(const HistoryEntry& entry, const HistoryPayload& payload, std::string_view body,
                               bool body_truncated) {
  ApiSendResult response;
  response.status = *entry.status;
  response.status_text = http_reason_phrase(*entry.status);
  response.duration_ms = entry.duration_ms.value_or(0);
  response.size_bytes = entry.response_size.value_or(body.size());
  response.headers = entry.response_headers;
  response.cookies = payload.cookies;
  response.body_base64 = text::base64_encode(body);
  response.body_truncated = body_truncated;
  response.final_url = payload.final_url;
  response.redirected = payload.final_url != entry.url;
  response.resolved_method = entry.method;
  response.resolved_url_masked = entry.url;
  response.assertion_results = payload.assertion_results;
  return response;
}

void require_valid_retention(const HistoryRetention& retention) {
  if (retention.max_entries == 0 || retention.max_bodies > retention.max_entries || retention.max_age_days == 0 ||
      retention.max_disk_bytes < 1'048'576) {
    throw validation_error(
        "Retenção inválida: itens/idade devem ser positivos, bodies não podem exceder itens e o disco mínimo é 1 "
        "MiB.");
  }
}

}  // namespace

// ---- record operations shared with import and export -------------------------

void keep_only_placeholder_secrets(AuthConfig& auth) {
  const std::optional<AuthSecretField> secret = auth_secret_field(auth);
  if (secret && !is_lone_variable_reference(*secret->field)) wipe_string(*secret->field);
}

void renew_key_value_ids(std::vector<KeyValueItem>& rows) {
  for (KeyValueItem& row : rows) row.id = text::new_uuid_v4();
}

void renew_key_value_ids(std::vector<MultipartField>& rows) {
  for (MultipartField& row : rows) row.id = text::new_uuid_v4();
}

void prepare_request_body_copy(RequestBody& body) {
  if (auto* form = std::get_if<RequestBody::FormUrlEncoded>(&body.value)) {
    renew_key_value_ids(form->fields);
  } else if (auto* multipart = std::get_if<RequestBody::MultipartForm>(&body.value)) {
    renew_key_value_ids(multipart->fields);
    for (MultipartField& field : multipart->fields) field.file_path.reset();
  } else if (auto* binary = std::get_if<RequestBody::Binary>(&body.value)) {
    binary->file_path.reset();
  }
}

bool mask_history_urls(HistoryEntry& entry) { return mask_url_in_place(entry.url, kApiSecretMask); }

bool mask_history_urls(HistoryPayload& payload) {
  const bool final_url = mask_url_in_place(payload.final_url, kApiSecretMask);
  return mask_url_in_place(payload.request_snapshot.url, kHistoryMaskedValue) || final_url;
}

namespace {

// Masks URLs with one mask, each distinct URL read once: a history holds
// the same few URLs many times over, and its first read goes over all of
// them. A URL left as it was is remembered (by its record's own text,
// which the pass does not change) as needing nothing.
class RepeatedUrlMask {
 public:
  explicit RepeatedUrlMask(std::string_view mask) : mask_(mask) {}

  bool apply(std::string& url) {
    if (!may_hold_masked_parts(url) || clean_.contains(url)) return false;
    if (mask_url_in_place(url, mask_)) return true;
    clean_.insert(url);
    return false;
  }

 private:
  std::string_view mask_;
  std::unordered_set<std::string_view> clean_;
};

}  // namespace

bool mask_history_urls(ApiClientData& data) {
  // A long history's entries are gone over beside its payloads.
  bool entries_changed = false;
  const auto entries = [&data, &entries_changed] {
    RepeatedUrlMask urls(kApiSecretMask);
    for (HistoryEntry& entry : data.history) entries_changed = urls.apply(entry.url) || entries_changed;
  };
  NamedThread beside;
  if (data.history.size() >= kParallelMaskEntries) {
    try {
      beside = NamedThread("qv-api-mask", entries);
    } catch (const std::system_error&) {
    }
  }
  if (!beside.joinable()) entries();
  bool changed = false;
  RepeatedUrlMask final_urls(kApiSecretMask);
  RepeatedUrlMask snapshot_urls(kHistoryMaskedValue);
  for (auto& [id, payload] : data.history_payloads) {
    // Both masked, as mask_history_urls(HistoryPayload&) does.
    const bool final_url = final_urls.apply(payload.final_url);
    changed = snapshot_urls.apply(payload.request_snapshot.url) || final_url || changed;
  }
  beside.join();
  return changed || entries_changed;
}

void reduce_history_request_snapshot(ApiRequestInput& snapshot) {
  keep_only_placeholder_secrets(snapshot.auth);
  mask_url_in_place(snapshot.url, kHistoryMaskedValue);
  mask_secret_looking_rows(snapshot.params);
  mask_secret_looking_rows(snapshot.headers);
  prepare_request_body_copy(snapshot.body);
  for (ApiVariable& variable : snapshot.local_variables) {
    if (variable.secret) wipe_string(variable.value);
  }
}

// ---- recording and retention ---------------------------------------------------

namespace {

// The body is hashed, and copied out to be written, in pieces of these
// sizes at most: letting go of the buffer waits for the pieces being taken
// from it. The file's flush comes after the answer.
constexpr std::size_t kBodyDigestPiece = 1024 * 1024;
constexpr std::size_t kBodyWritePiece = 64 * 1024;

}  // namespace

// What the writer's thread shares with the writer: the thread outlives it
// (the file goes on being written while the answer goes out).
struct HistoryBodyWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  // The buffer the body arrives in, until it is let go; then `own` holds
  // the bytes from `own_from` on.
  const char* buffer = nullptr;
  std::string own;
  std::size_t own_from = 0;
  std::size_t arrived = 0;
  std::optional<std::size_t> ended;
  bool abandoned = false;
  // Pieces being read from the buffer right now, and how far each of the
  // two readers (the file and the digest) has come. While the buffer is
  // being let go, no reader takes a new piece from it.
  int reading = 0;
  bool releasing = false;
  std::size_t written_to = 0;
  std::size_t digested_to = 0;
  bool digested = false;
  bool written = false;
  std::optional<AppError> failure;
  Digest digest;
  // Set by the writer's end: whether a recording took the body.
  bool decided = false;
  bool taken = false;
  // Set once a holder has the buffer: it is let go when the holder goes.
  bool held = false;
  std::atomic<bool> done{false};

  // What release_buffer does; `lock` holds `mutex`.
  void release(std::unique_lock<std::mutex>& lock);

  // Hands `take` the body's bytes in order as they arrive, `limit` at most
  // at a time, `to` keeping how far it came, then runs `then` without any
  // hold on the buffer; false when the body was abandoned first. What
  // `take` is given is valid only while it runs: it must not wait on
  // anything but memory.
  bool follow(const std::function<void(std::string_view)>& take, std::size_t State::*to, std::size_t limit,
              const std::function<void()>& then = {}) {
    std::unique_lock lock(mutex);
    for (;;) {
      const std::size_t done_to = this->*to;
      changed.wait(lock, [&] { return abandoned || (arrived > done_to && !releasing) || ended == done_to; });
      if (abandoned) return false;
      if (arrived == done_to) return true;
      const std::size_t size = std::min(arrived - done_to, limit);
      // `own` is filled once, before the buffer is let go, and never changes.
      const bool lent = buffer != nullptr;
      const char* at = lent ? buffer + done_to : own.data() + (done_to - own_from);
      if (lent) ++reading;
      lock.unlock();
      take(std::string_view(at, size));
      lock.lock();
      if (lent) --reading;
      this->*to += size;
      changed.notify_all();
      if (then) {
        lock.unlock();
        then();
        lock.lock();
      }
    }
  }
};

HistoryBodyWriter::HistoryBodyWriter(ApiClientStore& store, std::string entry_id)
    : store_(store),
      bodies_dir_(store.history_bodies_dir()),
      entry_id_(std::move(entry_id)),
      keep_bodies_(is_valid_history_body_handle(entry_id_ + ".bin") &&
                   store.with([](const ApiClientData& data) { return data.history_retention.save_response_bodies; })) {}

HistoryBodyWriter::~HistoryBodyWriter() {
  if (!state_) return;
  bool taken = false;
  {
    std::lock_guard lock(state_->mutex);
    taken = state_->taken && !state_->failure;
  }
  if (!taken) {
    // Nobody holds the body: its write stops, and its file goes.
    abandon();
    return;
  }
  // A buffer a holder has is let go when the holder goes.
  release_buffer();
  store_.body_flushes().adopt(std::move(thread_), std::shared_ptr<std::atomic<bool>>(state_, &state_->done));
}

void HistoryBodyWriter::begin(const char* buffer, std::size_t expected) {
  if (!keep_bodies_ || expected <= kHistoryJournalBodyLimit || state_) return;
  state_ = std::make_shared<State>();
  state_->buffer = buffer;
  const fs::path temp = bodies_dir_ / (entry_id_ + ".tmp");
  const std::string handle = entry_id_ + ".bin";
  const fs::path target = bodies_dir_ / handle;
  HistoryBodyFlushes* flushes = &store_.body_flushes();
  flushes->writing(handle);
  try {
    start(temp, target, handle);
  } catch (const std::system_error&) {
    // No thread for it: the recording writes the body.
    flushes->written(handle);
    state_.reset();
  }
}

void HistoryBodyWriter::start(const fs::path& temp, const fs::path& target, const std::string& handle) {
  HistoryBodyFlushes* flushes = &store_.body_flushes();
  thread_ = NamedThread("qv-api-body", [state = state_, bodies_dir = bodies_dir_, temp, target, handle, flushes] {
    UniqueFd fd;
    bool whole = false;
    try {
      std::error_code ec;
      fs::create_directories(bodies_dir, ec);
      if (ec) throw app_error_from_io(ec);
      fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) throw_write_errno(errno, target);
      text::Sha256Hasher hasher;
      NamedThread digesting("qv-api-digest", [&] {
        const bool digested =
            state->follow([&hasher](std::string_view piece) { hasher.update(piece); }, &State::digested_to,
                            kBodyDigestPiece);
        std::string sha256 = digested ? hasher.finish_hex() : std::string();
        std::lock_guard lock(state->mutex);
        state->digest.sha256 = std::move(sha256);
        state->digest.size = state->digested_to;
        state->digested = true;
        state->changed.notify_all();
      });
      // The file is written once the body is whole: while it arrives, the
      // processors are the transfer's and the digest's, which the answer
      // waits for. Each piece is copied out of the buffer before it is
      // written: a write may wait on the disk, and the buffer goes with the
      // answer.
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->abandoned || state->ended.has_value(); });
      }
      std::optional<AppError> failure;
      std::string piece;
      piece.reserve(kBodyWritePiece);
      const auto write_piece = [&] {
        if (failure) return;
        if (const int error = write_all_fd(fd.get(), piece)) failure = write_error_from_errno(error, target);
      };
      whole = state->follow([&piece](std::string_view bytes) { piece.assign(bytes); }, &State::written_to,
                            kBodyWritePiece, write_piece);
      digesting.join();
      std::lock_guard lock(state->mutex);
      if (failure) state->failure = std::move(failure);
      whole = whole && !state->failure && !state->digest.sha256.empty();
      state->written = true;
      state->changed.notify_all();
    } catch (const AppError& failure) {
      std::lock_guard lock(state->mutex);
      state->failure = failure;
      state->digested = true;
      state->written = true;
      state->changed.notify_all();
    }
    bool keep = false;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->decided; });
      keep = whole && state->taken;
    }
    // Whole and held by an entry: it takes its name, then goes to disk. An
    // entry that finds no file under its handle lost its body to a crash.
    const bool named = keep && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!named) ::unlink(temp.c_str());
    flushes->written(handle);
    if (named) (void)::fsync(fd.get());
    state->done.store(true);
  });
}

void HistoryBodyWriter::arrived(std::size_t size) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->arrived = size;
  state_->changed.notify_all();
}

void HistoryBodyWriter::ended(std::size_t size) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->arrived = size;
  state_->ended = size;
  state_->changed.notify_all();
}

void HistoryBodyWriter::abandon() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->taken = false;
    state_->decided = true;
    state_->changed.notify_all();
  }
  thread_.join();
}

bool HistoryBodyWriter::writes(std::string_view body) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->abandoned && state_->ended && state_->buffer != nullptr && body.data() == state_->buffer &&
         body.size() == *state_->ended;
}

void HistoryBodyWriter::wait_written() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->written || state_->abandoned; });
}

HistoryBodyWriter::Digest HistoryBodyWriter::digest() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->digested || state_->failure; });
  if (state_->failure) throw *state_->failure;
  return state_->digest;
}

void HistoryBodyWriter::taken() {
  std::lock_guard lock(state_->mutex);
  state_->taken = true;
  state_->decided = true;
  state_->changed.notify_all();
}

void HistoryBodyWriter::release_buffer() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (state_->held) return;
  state_->release(lock);
}

void HistoryBodyWriter::State::release(std::unique_lock<std::mutex>& lock) {
  if (buffer == nullptr) return;
  // The readers finish the pieces they took, and take none while the rest
  // is copied (the lock is held throughout).
  releasing = true;
  changed.wait(lock, [&] { return reading == 0; });
  releasing = false;
  if (!abandoned) {
    std::size_t from = arrived;
    if (!written) from = std::min(from, written_to);
    if (!digested) from = std::min(from, digested_to);
    try {
      own.assign(buffer + from, arrived - from);
      own_from = from;
    } catch (const std::bad_alloc&) {
      // No room for the rest: the body's file is given up, as after a crash.
      abandoned = true;
      taken = false;
      decided = true;
    }
  }
  buffer = nullptr;
  changed.notify_all();
}

std::shared_ptr<const std::vector<std::uint8_t>> HistoryBodyWriter::hold_buffer(std::vector<std::uint8_t> bytes) {
  // The bytes' holder lets go of the buffer before the bytes go.
  struct Holder {
    std::shared_ptr<State> state;
    std::vector<std::uint8_t> bytes;
    ~Holder() {
      if (!state) return;
      std::unique_lock lock(state->mutex);
      state->held = false;
      state->release(lock);
    }
  };
  auto holder = std::make_shared<Holder>();
  if (state_) {
    std::lock_guard lock(state_->mutex);
    if (state_->buffer != nullptr && state_->buffer == reinterpret_cast<const char*>(bytes.data())) {
      state_->held = true;
      holder->state = state_;
    }
  }
  holder->bytes = std::move(bytes);
  return std::shared_ptr<const std::vector<std::uint8_t>>(holder, &holder->bytes);
}

HistoryEntry record_api_history_entry(ApiClientStore& store, HistoryEntry entry, ApiRequestInput request_snapshot,
                                      std::optional<std::string> environment_name, const ApiSendResult& result,
                                      HistoryBodyWriter* written_ahead) {
  reduce_history_request_snapshot(request_snapshot);
  // A body written ahead goes on being written: only its digest is waited
  // for.
  std::optional<HistoryBodyWriter::Digest> ahead;
  if (written_ahead) ahead = written_ahead->digest();
  std::optional<fs::path> written;
  bool took_ahead = false;
  try {
    HistoryEntry recorded = change_history(store, [&](HistoryChange& change) {
      const ApiClientData& data = change.data();
      const bool keep_bodies = data.history_retention.save_response_bodies;
      change.set_save_response_bodies(keep_bodies);
      entry.response_body_snippet.reset();
      if (!keep_bodies) entry.response_headers.clear();

      HistoryPayload payload;
      payload.request_snapshot = std::move(request_snapshot);
      payload.environment_name = std::move(environment_name);
      payload.final_url = mask_url_secrets(result.final_url, kApiSecretMask);
      mask_history_urls(entry);
      payload.cookies = result.cookies;
      payload.body_truncated = result.body_truncated;
      payload.assertion_results = result.assertion_results;
      const auto content_type = std::find_if(result.headers.begin(), result.headers.end(), [](const NameValuePair& h) {
        return text::equals_ignoring_ascii_case(h.first, "content-type");
      });
      if (content_type != result.headers.end()) payload.content_type = content_type->second;

      std::optional<std::string_view> embedded;
      const std::string_view body = result.history_body_view();
      if (keep_bodies && (ahead ? ahead->size > 0 : !body.empty())) {
        // The entry id names the file: one that is no plain file name never
        // reaches the file system.
        std::string handle = entry.id + ".bin";
        if (!is_valid_history_body_handle(handle)) throw validation_error("Caminho de body histórico inválido.");
        // A small body goes to disk inside the change's record; its file is
        // written when the journal is folded in, if it is kept until then.
        std::string digest;
        if (ahead) {
          digest = ahead->sha256;
          took_ahead = true;
        } else if (body.size() <= kHistoryJournalBodyLimit) {
          embedded = body;
        } else {
          // A large body's digest is taken while its file is written, from
          // the same bytes.
          NamedThread digesting;
          if (body.size() >= kParallelDigestBytes) {
            digesting = NamedThread("qv-api-digest", [&digest, body] { digest = text::sha256_hex(body); });
          }
          write_history_body(store, store.history_bodies_dir(), entry.id, handle, body);
          written = store.history_bodies_dir() / handle;
        }
        payload.body_sha256 = digest.empty() ? text::sha256_hex(body) : std::move(digest);
        payload.body_size = ahead ? ahead->size : body.size();
        payload.body_handle = std::move(handle);
      }

      change.put_payload(entry.id, std::move(payload), embedded);
      change.insert_front(entry);
      prune_history(change);
      return entry;
    }, Durability::Written);
    // Its entry holds the body now: the file takes its name once whole.
    if (took_ahead) written_ahead->taken();
    return recorded;
  } catch (const AppError&) {
    std::error_code ec;
    if (written) fs::remove(*written, ec);
    throw;
  }
}

HistoryEntry push_api_history_entry(ApiClientStore& store, HistoryEntry entry) {
  mask_history_urls(entry);
  return change_history(store, [&](HistoryChange& change) {
    if (!change.data().save_response_bodies) {
      entry.response_headers.clear();
      entry.response_body_snippet.reset();
    }
    change.insert_front(entry);
    change.strip_details_from(kHistoryDetailedEntries);
    cut_history(change, kHistoryPushLimit);
    return entry;
  }, Durability::Written);
}

void prune_api_history(ApiClientStore& store, ApiClientData& data) {
  // The caller saves the store whole: the steps need no record.
  HistoryChange change(data, store.history_bodies_dir(), store.journal_bodies());
  prune_history(change);
}

void delete_history_body(const fs::path& bodies_dir, HistoryPayload& payload) {
  const std::optional<std::string> handle = std::exchange(payload.body_handle, std::nullopt);
  if (handle && is_valid_history_body_handle(*handle)) {
    std::error_code ec;
    fs::remove(bodies_dir / *handle, ec);
  }
  payload.body_sha256.reset();
  payload.body_size = 0;
}

// ---- reading and management ------------------------------------------------------

std::vector<HistoryListItem> list_api_history(ApiClientStore& store) {
  return store.with([](const ApiClientData& data) {
    std::vector<HistoryListItem> items;
    items.reserve(data.history.size());
    for (const HistoryEntry& entry : data.history) items.push_back(build_history_list_item(entry, data.history_payloads));
    return items;
  });
}

ApiHistoryEntryDetail load_api_history_response(ApiClientStore& store, std::string_view id,
                                                const CancellationToken& token) {
  return store.with([&](const ApiClientData& data) {
    const auto entry = std::find_if(data.history.begin(), data.history.end(),
                                    [&id](const HistoryEntry& e) { return e.id == id; });
    if (entry == data.history.end()) throw not_found_error("execução do histórico");
    ApiHistoryEntryDetail detail;
    detail.entry = build_history_list_item(*entry, data.history_payloads);
    const auto found = data.history_payloads.find(entry->id);
    if (found == data.history_payloads.end() || !entry->status) return detail;
    const HistoryPayload& payload = found->second;
    if (payload.body_handle && payload.body_sha256) {
      const std::string body = read_history_body(store, payload, token);
      detail.response = rebuild_response(*entry, payload, body, payload.body_truncated);
    } else if (entry->response_body_snippet) {
      detail.response = rebuild_response(*entry, payload, *entry->response_body_snippet, entry->response_body_truncated);
    }
    return detail;
  });
}

ApiHistoryEntryDetail open_api_history_entry(ApiClientStore& store, std::string_view id, const std::string& load_id) {
  HistoryLoadRegistry& loads = store.history_loads();
  const CancellationToken token = loads.register_load(load_id);
  // The id is freed however the open ends.
  struct Finish {
    HistoryLoadRegistry& loads;
    const std::string& load_id;
    ~Finish() {
      try {
        loads.finish_load(load_id);
      } catch (const std::exception&) {
      }
    }
  } finish{loads, load_id};
  return load_api_history_response(store, id, token);
}

void set_api_history_favorite(ApiClientStore& store, std::string_view id, bool favorite) {
  change_history(store, [&](HistoryChange& change) {
    const std::string key(id);
    if (!change.data().history_payloads.contains(key)) throw not_found_error("execução do histórico");
    change.set_favorite(key, favorite);
    return true;
  });
}

void delete_api_history_entry(ApiClientStore& store, std::string_view id) {
  change_history(store, [&](HistoryChange& change) {
    change.remove_entry(std::string(id));
    return true;
  });
}

void clear_api_history(ApiClientStore& store) {
  store.with([&](ApiClientData& data) {
    delete_history_bodies(store.history_bodies_dir(), data, false);
    data.history.clear();
    data.history_payloads.clear();
    save_api_client_store(store, data);
  });
}

ApiClientSnapshot set_api_history_retention(ApiClientStore& store, const HistoryRetention& retention) {
  require_valid_retention(retention);
  store.with([&](ApiClientData& data) {
    data.save_response_bodies = retention.save_response_bodies;
    data.history_retention = retention;
    prune_api_history(store, data);
    save_api_client_store(store, data);
  });
  return snapshot_api_client_store(store);
}

void set_api_save_response_bodies(ApiClientStore& store, bool enabled) {
  store.with([&](ApiClientData& data) {
    data.save_response_bodies = enabled;
    data.history_retention.save_response_bodies = enabled;
    if (!enabled) delete_history_bodies(store.history_bodies_dir(), data, false);
    save_api_client_store(store, data);
  });
}

void delete_old_api_history_bodies(ApiClientStore& store) {
  store.with([&](ApiClientData& data) {
    delete_history_bodies(store.history_bodies_dir(), data, true);
    save_api_client_store(store, data);
  });
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace qv
