// The API client store: "api_client.json" in the data folder, loaded once at
// start-up and held in memory behind one lock. Every operation finds, changes
// and saves under that lock, so the file always reflects a completed
// operation. Secrets never stay in the document (apiclient/secrets.h); the
// history's response bodies live in files of their own in the folder
// "api-history-bodies" beside it (apiclient/history.h).
//
// An operation that changes secrets opens a SecretTransaction before it takes
// the lock, passes it to what writes secrets and commits it after its save;
// any failure rolls the credential store back, and a failed save also reads
// the file back into memory. A refusal (AppError) raised under the lock leaves the
// lock usable; a lock found poisoned throws LockPoisoned
// "lock do cliente de API envenenado".
//
// The history's own changes go to the journal beside the file
// (apiclient/history_journal.h); what "the file" holds is always the store
// file with its journal read over it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apiclient/history_journal.h"
#include "apiclient/model.h"
#include "credentials/credential_store.h"
#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/named_thread.h"
#include "runtime/sync.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"
#include "runtime/waits.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kApiClientFile = "api_client.json";
inline constexpr std::string_view kApiHistoryBodiesFolder = "api-history-bodies";
inline constexpr std::string_view kApiStoreLockPoisoned = "lock do cliente de API envenenado";
inline constexpr std::string_view kHistoryLoadsLockPoisoned = "lock de carregamentos históricos envenenado";
inline constexpr std::uint32_t kApiClientSchemaVersion = 1;

// The opens of history entries running now, by the load id the UI chose.
class HistoryLoadRegistry {
 public:
  // A fresh token under `load_id`; refuses a blank id and one already running.
  CancellationToken register_load(const std::string& load_id);
  void finish_load(const std::string& load_id);
  // Cancels the open under `load_id`; false when none runs.
  bool cancel_load(const std::string& load_id);

 private:
  Guarded<std::map<std::string, CancellationToken>> loads_{std::string(kHistoryLoadsLockPoisoned)};
};

// Flushes of large body files that go on after their send was answered,
// and the release of removed ones: each runs on a thread of its own, which
// ends by itself. Those still under way are waited for when the journal is
// folded in and when the store goes.
class HistoryBodyFlushes {
 public:
  HistoryBodyFlushes() = default;
  HistoryBodyFlushes(const HistoryBodyFlushes&) = delete;
  HistoryBodyFlushes& operator=(const HistoryBodyFlushes&) = delete;
  ~HistoryBodyFlushes() { wait_all(); }

  // Takes the flush over; its thread sets `done` as its last act.
  void adopt(NamedThread flush, std::shared_ptr<std::atomic<bool>> done);
  void wait_all();
  // Files whose names are already gone: their last close gives their pages
  // and blocks back, which for a large body takes tens of milliseconds, and
  // runs here on a thread of its own (at once when none can be started).
  void let_go(std::vector<UniqueFd> files);

  // A body file is being written under `handle` after its entry was
  // recorded; its write says when it is done (named, or given up). A reader
  // of the body waits for that first.
  void writing(const std::string& handle);
  void written(const std::string& handle);
  void wait_written(const std::string& handle);

 private:
  std::condition_variable written_;
  std::multiset<std::string, std::less<>> writing_;
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, NamedThread>> running_;
};

// The fold of a grown journal into the store file, on a thread of its own
// after the send that grew it was answered: the send waits for its record's
// flush, not for the rewrite of the store. One fold runs at a time; a fold
// asked for while one runs is left to it, which saves whatever the journal
// holds by then.
class HistoryFolds {
 public:
  HistoryFolds() = default;
  HistoryFolds(const HistoryFolds&) = delete;
  HistoryFolds& operator=(const HistoryFolds&) = delete;
  ~HistoryFolds() { wait(); }

  // Starts `fold` unless one is under way. Throws std::system_error when no
  // thread can be started.
  void request(std::function<void()> fold);
  // Returns once no fold is under way.
  void wait();

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> done_;
  NamedThread thread_;
};

// The flush that the sends' journal records share. A send is answered once
// its record is written (the kernel holds it then: the process may end at
// any moment after without losing it); one fdatasync after at most
// kHistoryGroupCommit puts every record written by then on disk, so that a
// power loss costs at most the sends of that window. The window is the
// runtime timer's; its flush, which waits on the disk, runs on the task pool.
class HistoryGroupCommit {
 public:
  static constexpr NamedWait kHistoryGroupCommit{"api_history.group_commit", std::chrono::milliseconds(30)};

  HistoryGroupCommit() = default;
  HistoryGroupCommit(const HistoryGroupCommit&) = delete;
  HistoryGroupCommit& operator=(const HistoryGroupCommit&) = delete;
  ~HistoryGroupCommit() { stop(); }

  // Has `flush` run for `ticket` within the window (with the latest ticket
  // asked for by then). Throws std::system_error when the timer's thread
  // cannot start; the caller then flushes itself.
  void request(HistoryJournal::Ticket ticket, std::function<void(HistoryJournal::Ticket)> flush);
  // Flushes what is asked for, at once, after a flush under way.
  void stop();

 private:
  // Under mutex_: opens a window for what is wanted.
  void open_window();
  // The window's end, on the pool.
  void close_window();

  std::mutex mutex_;
  std::condition_variable closed_;
  std::function<void(HistoryJournal::Ticket)> flush_;
  HistoryJournal::Ticket wanted_ = 0;
  // A window is open: its timer is set, or its flush queued or running.
  bool open_ = false;
  bool stopping_ = false;
  TimerHandle window_;
};

class ApiClientStore {
 public:
  ApiClientStore(std::filesystem::path path, ApiClientData data, std::shared_ptr<CredentialStore> credentials);
  // A store whose files are read by its first use, as load_api_client_store
  // reads them: the history grows with use, and nothing of it is read before
  // the application's first answer. Every use waits for that read; a read
  // that fails is thrown, the same error, by every use, and the files stay
  // as they were. What the read finds damaged is told to `notices`.
  struct ReadOnFirstUse {
    std::shared_ptr<StoreNotices> notices;
  };
  ApiClientStore(std::filesystem::path path, std::shared_ptr<CredentialStore> credentials, ReadOnFirstUse);

  // Reads the files unless that was done; throws the read's error.
  void ensure_loaded();
  // Whether the files were read (or their read was tried).
  bool load_tried() const { return load_tried_.load(std::memory_order_acquire); }

  const std::filesystem::path& path() const { return path_; }
  // The folder of the history's body files, beside the store file.
  const std::filesystem::path& history_bodies_dir() const { return bodies_dir_; }
  CredentialStore& credentials() const { return *credentials_; }
  // Where its reads tell what they found damaged; null: the log alone.
  StoreNotices* notices() const { return notices_.get(); }
  HistoryLoadRegistry& history_loads() { return history_loads_; }
  HistoryBodyFlushes& body_flushes() { return body_flushes_; }
  HistoryFolds& folds() { return folds_; }
  HistoryGroupCommit& group_commit() { return group_commit_; }

  // Runs body(data) under the store lock and returns what it returns. A body
  // that takes the document as const only reads it; any other may change it,
  // so the history's facts are forgotten.
  template <class F>
  decltype(auto) with(F&& body) {
    ensure_loaded();
    return data_.with([&](ApiClientData& data) -> decltype(auto) {
      if constexpr (std::is_invocable_v<F&&, const ApiClientData&>) {
        return std::forward<F>(body)(std::as_const(data));
      } else {
        history_facts_.known = false;
        return std::forward<F>(body)(data);
      }
    });
  }

  // Runs body(data, facts) under the store lock, for the history's own
  // changes, which keep the facts as they change the document.
  template <class F>
  decltype(auto) with_history(F&& body) {
    ensure_loaded();
    return data_.with([&](ApiClientData& data) -> decltype(auto) { return std::forward<F>(body)(data, history_facts_); });
  }

  // ---- the journal; everything but HistoryJournal::wait under the lock ----
  HistoryJournal& journal() { return journal_; }
  std::filesystem::path journal_path() const;
  // The small bodies that live in journal records, by handle: their files
  // are written by the next save, before the journal goes. Readers take a
  // body from here before they look for its file.
  std::map<std::string, std::string>& journal_bodies() { return journal_bodies_; }
  // After the document was replaced (read back from the files).
  void forget_history_facts() { history_facts_.known = false; }
  // The size of the store file as last read or written.
  std::uint64_t file_bytes() const { return file_bytes_; }
  void set_file_bytes(std::uint64_t bytes) { file_bytes_ = bytes; }

 private:
  // The read of load_api_client_store into this store, before anyone uses it.
  void load_from_files();

  const std::filesystem::path path_;
  const std::filesystem::path bodies_dir_;
  const std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<StoreNotices> notices_;
  std::mutex load_mutex_;
  std::atomic<bool> load_tried_{true};
  std::optional<AppError> load_failure_;
  Guarded<ApiClientData> data_;
  HistoryLoadRegistry history_loads_;
  HistoryJournal journal_;
  std::map<std::string, std::string> journal_bodies_;
  HistoryFacts history_facts_;
  std::uint64_t file_bytes_ = 0;
  // Last: the flushes end before anything else of the store goes, and a
  // fold, which reads the rest, before them.
  HistoryBodyFlushes body_flushes_;
  HistoryFolds folds_;
  // The very last: its final flush may read the store back.
  HistoryGroupCommit group_commit_;
};

// Reads the store in `data_dir` (created when missing): upgrades an old
// schema, moves plain secrets into the credential store, deletes the
// accounts the file no longer refers to and rewrites the file when any of
// that changed it. Body files that no payload names are removed. A store
// file or journal found damaged is kept beside it, and `notices` told.
// Throws AppError; then the credential store is as it was and the file
// untouched.
std::shared_ptr<ApiClientStore> load_api_client_store(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials,
                                                      std::shared_ptr<StoreNotices> notices = nullptr);
// The same store, its files read by its first use (the data folder is made
// now). Throws AppError when the folder cannot be made.
std::shared_ptr<ApiClientStore> open_api_client_store(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials,
                                                      std::shared_ptr<StoreNotices> notices = nullptr);

// Writes `data` (the store's, lock held) whole, the files of the bodies the
// journal held first, and empties the journal. On failure the file is read back
// into `data` when it can be, and the write's error is thrown.
void save_api_client_store(ApiClientStore& store, ApiClientData& data);

// Folds the journal into the store file (under the lock): the store file
// alone then holds every change acknowledged so far, the bodies the journal
// carried have their files, and the flushes of the others have ended. With `keep_journal` false, for the
// application's end, the journal's file is removed too, and any change made
// after that saves the store whole. Throws the save's AppError; the journal
// then stays as it was, and holds what the file lacks.
void fold_api_history_journal(ApiClientStore& store, bool keep_journal);

// The document as the files in `data_dir` hold it now: the store file (or
// its backup) with the journal read over it; nothing is written.
ApiClientData read_api_client_files(const std::filesystem::path& data_dir);
// The same into the store's document (lock held), after a change that could
// not be completed; when the files cannot be read, memory stays as it is.
void reread_api_client_files(ApiClientStore& store, ApiClientData& data);

// A change of the history (lock held): appended to the journal, or the store
// saved whole when the journal takes no records. The ticket is for
// await_api_history_change, after the lock is given up; 0 when the change is
// on disk already. On failure memory is read back from the files and the
// error is thrown.
HistoryJournal::Ticket commit_api_history_change(ApiClientStore& store, ApiClientData& data,
                                                 const HistoryChange& change);
// Whether the journal has grown to half the store file (or the least size
// worth folding), lock held: then request_api_history_fold, once the change
// is on disk.
bool api_history_fold_wanted(ApiClientStore& store);
// Has the change of `ticket` put on disk by the store's group commit, within
// its window, and returns at once: for the changes of sends. A flush that
// fails there has the store saved whole, which holds those changes too.
void defer_api_history_change(ApiClientStore& store, HistoryJournal::Ticket ticket);
// Returns once the change of `ticket` is on disk. A flush that failed loses
// every change not on disk yet: memory is read back from the files (what
// they hold is then what the journal kept) and the error is thrown.
void await_api_history_change(ApiClientStore& store, HistoryJournal::Ticket ticket);
// Folds the grown journal into the store file on the store's fold thread
// (lock not held). The files of the bodies the journal carries are written
// and flushed before the lock is taken; under it, the store file is written
// whole and the journal starts over. A fold that fails leaves the journal as
// it was, to be folded by a later one.
void request_api_history_fold(ApiClientStore& store);

// Not empty, no "/", no "\", no "..", at least 4 bytes, ending ".bin".
bool is_valid_history_body_handle(std::string_view handle);

// ---- read side and the active environment ---------------------------------

ApiClientSnapshot snapshot_api_client_store(ApiClientStore& store);

struct ApiRequestContext {
  ApiCollection collection;
  // The request's folder and those above it, the top-level one first.
  std::vector<ApiFolder> folders;
  std::optional<ApiEnvironment> environment;
};

// Copies of the collection, the folder chain of `folder_id` and the
// environment that applies: `environment_id` when given, else the active one.
ApiRequestContext resolve_api_request_context(ApiClientStore& store, std::string_view collection_id,
                                              const std::optional<std::string>& folder_id,
                                              const std::optional<std::string>& environment_id);

void set_active_api_environment(ApiClientStore& store, const std::optional<std::string>& id);

// The current time as the store writes it.
std::string api_timestamp();

}  // namespace qv
