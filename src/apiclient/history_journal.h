// The history's journal: "api_client.json.journal" beside the store file.
//
// A send changes little of the store (one entry in, one body out, maybe an
// old entry gone), yet writing the store whole costs in proportion to the
// history. So the history's own changes are appended to the journal as
// records, each the steps that took the document from before the change to
// after it, and the store file is rewritten (compacted) only when the
// journal has grown to half the size of the store, or when anything else
// saves the store. A change is acknowledged once its record is on disk:
// changes that wait at the same time share one flush (group commit).
//
// The journal begins with the SHA-256 of the store file it applies to; a
// journal whose digest is not that of the store file read at start-up was
// already folded into that file (or belongs to a file since replaced) and is
// ignored. Then comes the journal's own random key, which every record's
// checks are made with: a response body travels inside its record as it
// came, and may hold bytes framed as a record, but nobody outside this
// machine can make them check. Each record begins with its sizes and their
// own check, so where it ends is known before its content is read.
//
// Records are read from the first one on, each where the one before ends.
// A record cut short by the end of what was written (the file's end, or the
// zeros of the room made ahead) is a write a crash cut short: the end, and
// nothing acknowledged is lost. A whole record that does not check is
// damage, wherever it stands: it is left out (and a copy of the journal
// kept), and reading goes on where its sizes say it ends. Only when its
// sizes themselves are damaged is the next record looked for, a byte at a
// time, and a place is taken for the next record only when every record
// from there on checks up to the end of what was written: a record's bytes
// inside a body end where that body's record goes on, never at the end.
//
// A journal of the format before this one (records checked without a key or
// a check of their sizes) is still read, the same way, and folded into the
// store file at once.
//
// A small response body travels inside its record and stays in memory; its
// file is written (and flushed) only by the next compaction, and only when
// the body is still kept then. So a send makes no file of its own, nor does
// retention delete one, for the bodies that come and go between two
// compactions.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apiclient/model.h"
#include "runtime/unique_fd.h"
#include "text/digest.h"

namespace qv {

inline constexpr std::string_view kApiHistoryJournalSuffix = ".journal";
// A journal's own key, in its header (see above).
using HistoryJournalKey = std::array<std::uint8_t, 16>;
// Bodies up to this size travel inside their record.
inline constexpr std::size_t kHistoryJournalBodyLimit = 64 * 1024;
// The journal is folded into the store once it outgrows half the store's
// last written size, or this, whichever is larger: a start-up reads back at
// most that much.
inline constexpr std::uint64_t kHistoryJournalMinBytes = 1024 * 1024;

// Entry ids are random: their first eight bytes tell them apart well enough
// to hash by, at a fraction of the cost of hashing all 36.
struct HistoryIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const;
};
using HistoryIdSet = std::unordered_set<std::string, HistoryIdHash, std::equal_to<>>;

// What retention needs to know of the history without walking all of it on
// every send, kept up to date by the history's own changes (HistoryChange).
// Any other access that may change the document forgets it; it is learnt
// again, in one walk, when next needed.
struct HistoryFacts {
  bool known = false;
  // Some id may stand in the list more than once.
  bool repeated_ids = false;
  // How many entries of the list carry each id.
  std::unordered_map<std::string, std::uint32_t, HistoryIdHash, std::equal_to<>> ids;
  // The ids whose payloads hold a body.
  HistoryIdSet with_body;
  // No later than the earliest instant a stamp names among the entries that
  // are not favourites; none when no such stamp reads.
  std::optional<std::chrono::system_clock::time_point> earliest;

  void learn(const ApiClientData& data);
};

// The steps of one change of the history, as they are made: each applies to
// `data` at once and is kept for the change's record. Body files go with
// the steps that drop them; a change that fails is undone by reading the
// store back, not step by step.
class HistoryChange {
 public:
  // `journal_bodies`: the store's bodies that live in journal records, by
  // handle; the change adds and drops them with their payloads.
  HistoryChange(ApiClientData& data, std::filesystem::path bodies_dir,
                std::map<std::string, std::string>& journal_bodies, HistoryFacts* facts = nullptr);
  ~HistoryChange();
  HistoryChange(const HistoryChange&) = delete;
  HistoryChange& operator=(const HistoryChange&) = delete;

  ApiClientData& data() { return data_; }
  // The store's facts, learnt when not known; none for a change whose store
  // keeps none.
  HistoryFacts* facts();
  const std::filesystem::path& bodies_dir() const { return bodies_dir_; }

  void insert_front(HistoryEntry entry);
  // Files the payload under `id`, replacing one filed there. `embedded_body`
  // is the body when it travels inside the record instead of a file of its
  // own (under the payload's handle).
  void put_payload(const std::string& id, HistoryPayload payload, std::optional<std::string_view> embedded_body = {});
  // Every entry with `id`, its payload and the payload's body file. `at`,
  // when given, is where the entry stands.
  void remove_entry(const std::string& id, std::optional<std::size_t> at = std::nullopt);
  // The body of the payload under `id`: its file, handle, digest and size.
  void delete_body(const std::string& id);
  void set_favorite(const std::string& id, bool favorite);
  // Entries from `index` on lose their response headers and snippet.
  void strip_details_from(std::size_t index);
  void set_save_response_bodies(bool enabled);

  bool empty() const;
  // The record of the steps so far, for the journal of `key`.
  std::string record(const HistoryJournalKey& key) const;
  // The body files the steps removed, their names gone already and the
  // files themselves held open: whoever takes them lets them go later
  // (HistoryBodyFlushes::let_go); those not taken go with the change.
  std::vector<UniqueFd> take_dropped_files() { return std::exchange(dropped_files_, {}); }

 private:
  // `size`: the payload's, which tells whether the file is worth holding.
  void drop_body(const std::optional<std::string>& handle, std::uint64_t size);
  // Opens the next step's array with its name; the caller appends its
  // values, each after a comma, and closes it.
  void begin_step(std::string_view name);

  ApiClientData& data_;
  std::filesystem::path bodies_dir_;
  std::map<std::string, std::string>& journal_bodies_;
  HistoryFacts* facts_;
  // The steps' compact JSON text so far, written as they are taken rather
  // than kept as a tree for the record: "[" and the steps, the closing
  // bracket left off.
  std::string steps_;
  std::size_t step_count_ = 0;
  std::string body_;
  std::vector<UniqueFd> dropped_files_;
};

// A journal's records read back, and where the last whole one ends.
struct HistoryJournalContent {
  struct Record {
    // Where the record begins in the file.
    std::uint64_t offset = 0;
    std::string bytes;
  };
  // The whole records of the journal, when it applies to the store file
  // read; none when there is no journal or it applies to another file.
  std::vector<Record> records;
  // The stretches left out, as (offset, bytes): damaged records, each
  // followed by a sound one or by the end of what was written.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;
  // The file's bytes, when any stretch was left out: what a copy keeps.
  std::string file;
  std::uint64_t end = 0;
  // The file's size, and whether all of it after `end` is zeros (room made
  // ahead for records).
  std::uint64_t size = 0;
  bool clean_tail = true;
  bool applies = false;
  // A journal of the earlier format: read, never written on.
  bool earlier_format = false;
  // The key of its records.
  HistoryJournalKey key{};
};

// The record of `steps` (the compact text of the array of a change's steps)
// and `body` in the journal of `key`, as HistoryChange::record frames them.
std::string history_journal_record(const HistoryJournalKey& key, std::string_view steps, std::string_view body);

// Reads the journal at `path` for the store file whose bytes had `store_digest`.
HistoryJournalContent read_history_journal(const std::filesystem::path& path, const text::Sha256Digest& store_digest);
// The same from the journal's bytes.
HistoryJournalContent read_history_journal_bytes(std::string file, const text::Sha256Digest& store_digest);

// The bytes of the journal at `path` when it holds records, whatever store
// file it applies to; none otherwise. For a journal whose store file was
// found damaged: its records belong to a file that is no longer read.
std::optional<std::string> history_journal_with_records(const std::filesystem::path& path);

// Applies one record to `data`. Bodies that travel inside it are given as
// (handle, bytes) to `bodies`, a later body of a handle replacing an earlier
// one. False when the record does not read (nothing of it applied then).
bool replay_history_record(ApiClientData& data, std::string_view record,
                           std::map<std::string, std::string>& bodies);

// The open journal of a store. Appending, starting and truncating happen
// under the store's lock; waiting for a record to reach the disk happens
// after the lock is given up, so that changes made meanwhile share a flush.
class HistoryJournal {
 public:
  // A record appended; 0 is none (nothing to wait for).
  using Ticket = std::uint64_t;

  HistoryJournal() = default;
  HistoryJournal(const HistoryJournal&) = delete;
  HistoryJournal& operator=(const HistoryJournal&) = delete;

  // Whether records can be appended: a journal was opened or started and no
  // failure has left it unusable since.
  bool open() const;
  std::uint64_t size() const;

  // Continues the journal of `content` at `path` after its last whole
  // record, a torn rest overwritten. Throws AppError.
  void resume(const std::filesystem::path& path, const HistoryJournalContent& content);
  // Empties the journal (creating it when missing) for the store file whose
  // bytes have `store_digest`. Nothing is flushed: until a record is, a
  // journal cut short reads as belonging to no store, which is the truth.
  // Throws AppError; the journal is closed then.
  void start(const std::filesystem::path& path, const text::Sha256Digest& store_digest);
  // The store file now holds everything appended so far, on disk: every
  // waiter is answered, also one a failed flush left waiting.
  void all_on_disk();
  // Stops appending; the next change of the history saves the store whole.
  void close();
  // Closes the journal and removes its file at `path`: a later start makes
  // a new one. For a store file that holds everything the journal did.
  void remove(const std::filesystem::path& path);
  // Makes the room ahead for records that the next appends would make, and
  // starts its write-back, so that the next record's flush is that of the
  // record alone. For a journal just started, off the path of a send.
  void make_room_ahead();
  // Whether records were appended since the journal began (after a failed
  // append or flush too: they may be all that holds a change).
  bool holds_records() const;

  // Writes the record of `change` at the end. Throws AppError; the journal
  // is then cut back to where it was.
  Ticket append(const HistoryChange& change);

  // Waits until the record of `ticket` is on disk, flushing the journal if no
  // flush under way covers it. 0, or the errno of the flush that failed it.
  // A failed flush leaves the journal waiting for recover(); a record it
  // failed stays failed.
  int wait(Ticket ticket);
  // After a failed flush: everything not known to be on disk is lost, the
  // journal is cut back to what is, and true is returned when that cut took
  // something (the caller then reads the store back). Under the store lock.
  bool recover();
  bool failed() const;

 private:
  bool lost(Ticket ticket) const;
  // Zeros from capacity_ on, so that `bytes` more fit after end_; the
  // errno of a failed write, else 0. Lock held.
  int make_room(std::uint64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable flushed_;
  UniqueFd fd_;
  std::filesystem::path path_;
  HistoryJournalKey key_{};
  bool open_ = false;
  std::uint64_t end_ = 0;
  // The file is zeros from end_ up to here: records written into that room
  // change no size, so their flush writes no file metadata.
  std::uint64_t capacity_ = 0;
  // Byte offset up to which the journal is on disk.
  std::uint64_t durable_end_ = 0;
  // A journal file made here whose name is not on disk yet: the next flush
  // flushes its folder first.
  std::optional<std::filesystem::path> unsynced_name_;
  Ticket appended_ = 0;
  Ticket durable_ = 0;
  bool flushing_ = false;
  int failure_ = 0;
  // Tickets lost to failed flushes, as [first, last] ranges, and the error.
  std::vector<std::pair<Ticket, Ticket>> lost_;
  int lost_error_ = 0;
};

}  // namespace qv
