#include "apiclient/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "apiclient/history.h"
#include "apiclient/secrets.h"
#include "credentials/secrets.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/task_pool.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"
#include "storage/json_store.h"
#include "storage/store_notices.h"
#include "text/digest.h"
#include "text/time_text.h"
#include "text/unicode.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Moves every plain secret of the document into the credential store, in the
// order collections, folders, requests, environments. True when any moved.
bool move_plain_secrets(SecretTransaction& secrets, ApiClientData& data) {
  bool moved = false;
  const auto auth = [&](std::string_view owner_id, AuthConfig& config) {
    if (!auth_has_plain_secret(config)) return;
    config = extract_auth_secret(secrets, owner_id, config);
    moved = true;
  };
  const auto variables = [&](std::vector<ApiVariable>& list) {
    for (ApiVariable& variable : list) {
      if (!variable.secret || variable.value.empty()) continue;
      variable = extract_variable_secret(secrets, variable);
      moved = true;
    }
  };
  for (ApiCollection& collection : data.collections) {
    auth(collection.id, collection.auth);
    variables(collection.variables);
  }
  for (ApiFolder& folder : data.folders) auth(folder.id, folder.auth);
  for (ApiRequest& request : data.requests) {
    auth(request.id, request.auth);
    variables(request.local_variables);
  }
  for (ApiEnvironment& environment : data.environments) variables(environment.variables);
  return moved;
}

// Body files are named by payloads only; anything else in the folder (a body
// whose payload is gone, a ".tmp" of a write that never finished) is an
// orphan that nothing would ever delete. Once the store is shared, a ".tmp"
// may be a send's body being written outside the lock (HistoryBodyWriter):
// `spare_writes` leaves those to the write that owns them.
void remove_orphan_body_files(const fs::path& bodies_dir, const ApiClientData& data, bool spare_writes = false) {
  std::set<std::string, std::less<>> named;
  for (const auto& [id, payload] : data.history_payloads) {
    if (payload.body_handle) named.insert(*payload.body_handle);
  }
  std::error_code ec;
  fs::directory_iterator it(bodies_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec) && !entry.is_symlink(kind_ec)) continue;
    if (named.contains(entry.path().filename().string())) continue;
    if (spare_writes && entry.path().extension() == ".tmp") continue;
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
  }
}

// A body's file takes its handle's name only once it is whole, after its
// entry was recorded: an entry whose file is not there lost its body to a
// crash in between (or to someone's hand). It is told as a body that is
// gone, the way retention leaves one, rather than one still there that
// cannot be opened. Bodies that live in journal records have no file yet.
bool drop_lost_bodies(const fs::path& bodies_dir, ApiClientData& data,
                      const std::map<std::string, std::string>& journal_bodies) {
  bool dropped = false;
  for (auto& [id, payload] : data.history_payloads) {
    if (!payload.body_handle || journal_bodies.contains(*payload.body_handle)) continue;
    struct stat info {};
    if (::lstat((bodies_dir / *payload.body_handle).c_str(), &info) == 0 || errno != ENOENT) continue;
    payload.body_handle.reset();
    payload.body_sha256.reset();
    payload.body_size = 0;
    dropped = true;
  }
  return dropped;
}

// What the files of a store hold: the store file's record and digest (none
// without a file: the default record), with the journal read over it and
// the bodies its records carry.
struct StoreFiles {
  ApiClientData data;
  std::optional<text::Sha256Digest> digest;
  std::uint64_t file_bytes = 0;
  HistoryJournalContent journal;
  std::map<std::string, std::string> bodies;
};

StoreFiles read_store_files(const fs::path& path, StoreNotices* notices) {
  StoreFiles out;
  std::optional<ApiClientData> value;
  // The file's digest is taken as its bytes are read (a long file's beside
  // the read and the parse): the pieces since the last first one are the
  // bytes of the file the records came from, the last one read.
  text::Sha256Hasher hasher;
  const storage_detail::StoreWatcher watch = [&hasher](std::string_view piece, bool first) {
    if (first) (void)hasher.finish();
    hasher.update(piece);
  };
  const storage_detail::StoreParser parse = [&](std::string_view bytes, std::string& error) {
    try {
      value = deserialize_api_client_data(bytes);
    } catch (const json::Error& failure) {
      error = failure.what();
      return false;
    }
    out.file_bytes = bytes.size();
    return true;
  };
  const fs::path journal_path = path_with_suffix(path, kApiHistoryJournalSuffix);
  // A journal's records made on a damaged file do not apply to its backup,
  // but they are the history's latest: kept, and told, before the backup
  // takes the file's place.
  const storage_detail::Companions companions = [&journal_path] {
    std::vector<storage_detail::Companion> out;
    if (std::optional<std::string> bytes = history_journal_with_records(journal_path)) {
      out.push_back({journal_path, std::move(*bytes), [&journal_path](const fs::path& copy) {
                       return StoreNotice{
                           journal_path, copy, std::nullopt,
                           fmt::format("O diário do histórico \"{}\" registrava mudanças do arquivo danificado e não "
                                       "se aplica à cópia de segurança. Uma cópia do arquivo foi guardada em \"{}\".",
                                       journal_path.string(), copy.string())};
                     }});
    }
    return out;
  };
  const storage_detail::StoreRead read = storage_detail::load_store(path, parse, watch, notices, companions);
  if (read == storage_detail::StoreRead::Default) {
    out.data = default_api_client_data();
    return out;
  }
  out.data = std::move(*value);
  out.digest = hasher.finish();
  out.journal = read_history_journal(journal_path, *out.digest);
  for (std::size_t i = 0; i < out.journal.records.size(); ++i) {
    // A record that checks but does not read was written whole by another
    // writer than this one: it ends the journal where it begins, as a torn
    // one does.
    if (!replay_history_record(out.data, out.journal.records[i].bytes, out.bodies)) {
      out.journal.end = out.journal.records[i].offset;
      out.journal.records.resize(i);
      // What follows is no room made ahead: resuming cuts it away, so that
      // no record after it is read once new ones are written over it.
      out.journal.clean_tail = false;
      break;
    }
  }
  return out;
}

// A journal that is not read as a whole is never cut back or started over
// without a copy: its bytes are kept beside it and the user told (the
// notice kept first), and the load writes the store file whole (with what
// was read of the journal) and starts the journal anew. True when a copy
// was kept.
bool keep_damaged_journal(const fs::path& path, StoreFiles& files, StoreNotices* notices) {
  if (files.journal.damaged.empty()) return false;
  const fs::path journal = path_with_suffix(path, kApiHistoryJournalSuffix);
  std::uint64_t lost = 0;
  for (const auto& [offset, bytes] : files.journal.damaged) lost += bytes;
  log::warn(log::kStorage, "registros danificados do diário do histórico descartados",
            {{"path", journal}, {"stretches", files.journal.damaged.size()}, {"bytes", lost},
             {"kept", files.journal.records.size()}});
  keep_damaged_copy(journal, files.journal.file, notices, [&](const fs::path& copy) {
    return StoreNotice{journal, copy, std::nullopt,
                       fmt::format("O diário do histórico \"{}\" tinha registros danificados, que foram descartados; "
                                   "os demais registros foram mantidos. Uma cópia do arquivo foi guardada em \"{}\".",
                                   journal.string(), copy.string())};
  });
  files.journal.file.clear();
  return true;
}

// The bodies read from journal records that payloads still name, as they
// name them (handle and digest): they stay in memory until a save writes
// their files.
void keep_journal_bodies(ApiClientStore& store, const ApiClientData& data, std::map<std::string, std::string> bodies) {
  std::map<std::string, std::string>& kept = store.journal_bodies();
  kept.clear();
  for (const auto& [id, payload] : data.history_payloads) {
    if (!payload.body_handle || !payload.body_sha256) continue;
    const auto found = bodies.find(*payload.body_handle);
    if (found == bodies.end() || text::sha256_hex(found->second) != *payload.body_sha256) continue;
    kept.insert(bodies.extract(found));
  }
}

// A body's bytes and the file they go to.
struct BodyFile {
  fs::path target;
  fs::path temp;
  std::string_view bytes;
};

// Writes each body to its temporary file, flushes them all and renames them
// onto their targets, then flushes their folder. Every file's write-back is
// started before the first flush: the file system then commits them all
// together, not one commit a file. A failure removes the temporaries not
// renamed yet and throws.
void write_body_files(const fs::path& bodies_dir, std::vector<BodyFile>& files) {
  if (files.empty()) return;
  std::error_code ec;
  fs::create_directories(bodies_dir, ec);
  if (ec) throw app_error_from_io(ec);
  std::vector<UniqueFd> fds;
  fds.reserve(files.size());
  // The failed save's sweep spares temporaries: those not renamed go here.
  std::size_t renamed = 0;
  // A failure names the file it met (the folder, once all are named).
  std::size_t at = 0;
  const auto fail = [&](int error_number) {
    for (std::size_t i = renamed; i < fds.size(); ++i) ::unlink(files[i].temp.c_str());
    throw_write_errno(error_number, at < files.size() ? files[at].target : bodies_dir);
  };
  for (const BodyFile& file : files) {
    at = fds.size();
    UniqueFd fd(::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail(errno);
    fds.push_back(std::move(fd));
    if (const int error = write_all_fd(fds.back().get(), file.bytes)) fail(error);
    (void)::sync_file_range(fds.back().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (at = 0; at < fds.size(); ++at) {
    if (::fsync(fds[at].get()) != 0) fail(errno);
    if (const int error = fds[at].close()) fail(error);
  }
  for (; renamed < files.size(); ++renamed) {
    at = renamed;
    if (::rename(files[renamed].temp.c_str(), files[renamed].target.c_str()) != 0) fail(errno);
  }
  UniqueFd dir(::open(bodies_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fsync(dir.get()) != 0) throw_write_errno(errno, bodies_dir);
}

// The bodies the journal holds that payloads still name, as (handle, bytes).
template <class F>
void for_each_journal_body(ApiClientStore& store, const ApiClientData& data, F&& each) {
  const std::map<std::string, std::string>& bodies = store.journal_bodies();
  if (bodies.empty()) return;
  for (const auto& [id, payload] : data.history_payloads) {
    if (!payload.body_handle || !is_valid_history_body_handle(*payload.body_handle)) continue;
    const auto found = bodies.find(*payload.body_handle);
    if (found != bodies.end()) each(found->first, found->second);
  }
}

// Writes the files of the bodies the journal holds that payloads still name,
// each flushed, then their folder, so that the journal may go.
void write_journal_bodies(ApiClientStore& store, const ApiClientData& data) {
  std::vector<BodyFile> files;
  const fs::path bodies_dir = store.history_bodies_dir();
  for_each_journal_body(store, data, [&](const std::string& handle, const std::string& bytes) {
    BodyFile file{bodies_dir / handle, {}, bytes};
    file.temp = fs::path(file.target).replace_extension(".tmp");
    files.push_back(std::move(file));
  });
  write_body_files(bodies_dir, files);
  store.journal_bodies().clear();
}

}  // namespace

void reread_api_client_files(ApiClientStore& store, ApiClientData& data) {
  try {
    StoreFiles files = read_store_files(store.path(), store.notices());
    data = std::move(files.data);
    store.forget_history_facts();
    keep_journal_bodies(store, data, std::move(files.bodies));
  } catch (const AppError&) {
  }
}

namespace {

// The file a load moved secrets out of held them in the clear, and the save
// kept it as the backup copy: the backup takes the new form too. Should even
// that fail, the copy is removed rather than left holding the secrets.
void scrub_backup(const fs::path& path, std::string_view text) {
  const fs::path backup = path_with_suffix(path, ".bak");
  try {
    write_file_atomically(backup, text, false);
  } catch (const AppError&) {
    std::error_code ec;
    fs::remove(backup, ec);
  }
}

}  // namespace

CancellationToken HistoryLoadRegistry::register_load(const std::string& load_id) {
  if (text::trim_white_space(load_id).empty()) {
    throw validation_error("O identificador do carregamento histórico é obrigatório.");
  }
  return loads_.with([&](std::map<std::string, CancellationToken>& loads) {
    if (loads.contains(load_id)) throw validation_error("Este carregamento histórico já está em andamento.");
    return loads.emplace(load_id, CancellationToken()).first->second;
  });
}

void HistoryLoadRegistry::finish_load(const std::string& load_id) {
  loads_.with([&](std::map<std::string, CancellationToken>& loads) { loads.erase(load_id); });
}

bool HistoryLoadRegistry::cancel_load(const std::string& load_id) {
  return loads_.with([&](std::map<std::string, CancellationToken>& loads) {
    const auto found = loads.find(load_id);
    if (found == loads.end()) return false;
    found->second.cancel();
    return true;
  });
}

namespace {

fs::path bodies_dir_beside(const fs::path& store_file) {
  const fs::path parent = store_file.has_parent_path() ? store_file.parent_path() : fs::path(".");
  return parent / kApiHistoryBodiesFolder;
}

}  // namespace

ApiClientStore::ApiClientStore(fs::path path, ApiClientData data, std::shared_ptr<CredentialStore> credentials)
    : path_(std::move(path)),
      bodies_dir_(bodies_dir_beside(path_)),
      credentials_(std::move(credentials)),
      data_(std::string(kApiStoreLockPoisoned), std::move(data)) {}

void HistoryBodyFlushes::adopt(NamedThread flush, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lock(mutex_);
  // Those that ended are joined at once; joining them waits for nothing.
  std::erase_if(running_, [](const auto& held) { return held.first->load(); });
  running_.emplace_back(std::move(done), std::move(flush));
}

void HistoryBodyFlushes::let_go(std::vector<UniqueFd> files) {
  if (files.empty()) return;
  auto held = std::make_shared<std::vector<UniqueFd>>(std::move(files));
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    adopt(NamedThread("qv-api-let-go", [held, done] {
            held->clear();
            done->store(true);
          }),
          done);
  } catch (const std::system_error&) {
    held->clear();
  }
}

void HistoryBodyFlushes::writing(const std::string& handle) {
  std::lock_guard lock(mutex_);
  writing_.insert(handle);
}

void HistoryBodyFlushes::written(const std::string& handle) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = writing_.find(handle); found != writing_.end()) writing_.erase(found);
  }
  written_.notify_all();
}

void HistoryBodyFlushes::wait_written(const std::string& handle) {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return !writing_.contains(handle); });
}

void HistoryBodyFlushes::wait_all() {
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, NamedThread>> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
  }
  running.clear();
}

bool is_valid_history_body_handle(std::string_view handle) {
  return handle.size() >= 4 && handle.find('/') == std::string_view::npos &&
         handle.find('\\') == std::string_view::npos && handle.find("..") == std::string_view::npos &&
         handle.ends_with(".bin");
}

std::string api_timestamp() { return text::rfc3339_auto(text::now_utc()); }

void ApiClientStore::load_from_files() {
  const fs::path& path = path_;
  StoreFiles files = read_store_files(path, notices_.get());
  ApiClientData& data = files.data;

  SecretTransaction transaction(*credentials_);
  bool changed = false;
  if (data.schema_version == 0) {
    data.schema_version = kApiClientSchemaVersion;
    changed = true;
  } else if (data.schema_version != kApiClientSchemaVersion) {
    throw validation_error(fmt::format("O arquivo do cliente de API usa schemaVersion {}, mas esta versão suporta até {}.",
                                       data.schema_version, kApiClientSchemaVersion));
  }
  if (data.history_retention.save_response_bodies != data.save_response_bodies) {
    data.history_retention.save_response_bodies = data.save_response_bodies;
    changed = true;
  }
  for (auto& [id, payload] : data.history_payloads) {
    if (!payload.body_handle || is_valid_history_body_handle(*payload.body_handle)) continue;
    payload.body_handle.reset();
    payload.body_sha256.reset();
    payload.body_size = 0;
    changed = true;
  }
  const bool secrets_moved = move_plain_secrets(transaction, data);
  // A history written before its URLs were masked holds their credentials
  // in the clear: masked now, the file and its backup copy are rewritten
  // without them, as after moving secrets out.
  const bool history_masked = mask_history_urls(data);
  changed = changed || secrets_moved || history_masked;

  std::vector<std::string> referenced = referenced_secret_accounts(data);
  for (const std::string& account : data.known_secret_accounts) {
    if (std::binary_search(referenced.begin(), referenced.end(), account)) continue;
    transaction.remove(account);
    changed = true;
  }
  if (data.known_secret_accounts != referenced) {
    data.known_secret_accounts = std::move(referenced);
    changed = true;
  }

  ApiClientStore* store = this;
  keep_journal_bodies(*store, data, std::move(files.bodies));
  changed = drop_lost_bodies(bodies_dir_, data, store->journal_bodies()) || changed;
  // A damaged journal, its copy kept, goes into the store file whole and
  // starts over: its damaged records are not read again at every start.
  changed = keep_damaged_journal(path, files, notices_.get()) || changed;
  // So does one of the earlier format: records are written in this one.
  changed = changed || (files.journal.earlier_format && !files.journal.records.empty());
  if (changed) {
    // The journal's records are in the text: the file and its bodies go to
    // disk whole, and the journal starts over.
    const std::string text = store_text(data);
    write_journal_bodies(*store, data);
    write_file_atomically(path, text, true);
    if (secrets_moved || history_masked) scrub_backup(path, text);
    store->set_file_bytes(text.size());
    try {
      store->journal().start(store->journal_path(), text::sha256_bytes(text));
    } catch (const AppError&) {
      store->journal().close();
    }
  } else if (files.digest) {
    store->set_file_bytes(files.file_bytes);
    // A journal that cannot be written (a folder this process may only
    // read) leaves the history's changes to whole saves, as any other.
    try {
      if (files.journal.applies && !files.journal.earlier_format) {
        store->journal().resume(store->journal_path(), files.journal);
      } else {
        store->journal().start(store->journal_path(), *files.digest);
      }
    } catch (const AppError&) {
      store->journal().close();
    }
  }
  transaction.commit();

  data_.with([&](ApiClientData& held) {
    held = std::move(data);
    remove_orphan_body_files(bodies_dir_, held);
  });
}

ApiClientStore::ApiClientStore(fs::path path, std::shared_ptr<CredentialStore> credentials, ReadOnFirstUse read)
    : ApiClientStore(std::move(path), ApiClientData{}, std::move(credentials)) {
  notices_ = std::move(read.notices);
  load_tried_.store(false, std::memory_order_relaxed);
}

void ApiClientStore::ensure_loaded() {
  if (!load_tried_.load(std::memory_order_acquire)) {
    std::lock_guard lock(load_mutex_);
    if (!load_tried_.load(std::memory_order_relaxed)) {
      try {
        load_from_files();
      } catch (const AppError& failure) {
        load_failure_ = failure;
      }
      load_tried_.store(true, std::memory_order_release);
    }
  }
  if (load_failure_) throw AppError(*load_failure_);
}

std::shared_ptr<ApiClientStore> open_api_client_store(const fs::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials,
                                                      std::shared_ptr<StoreNotices> notices) {
  ensure_data_folder(data_dir);
  return std::make_shared<ApiClientStore>(data_dir / kApiClientFile, std::move(credentials),
                                          ApiClientStore::ReadOnFirstUse{std::move(notices)});
}

std::shared_ptr<ApiClientStore> load_api_client_store(const fs::path& data_dir,
                                                      std::shared_ptr<CredentialStore> credentials,
                                                      std::shared_ptr<StoreNotices> notices) {
  std::shared_ptr<ApiClientStore> store = open_api_client_store(data_dir, std::move(credentials), std::move(notices));
  store->ensure_loaded();
  return store;
}

ApiClientData read_api_client_files(const fs::path& data_dir) {
  return read_store_files(data_dir / kApiClientFile, nullptr).data;
}

fs::path ApiClientStore::journal_path() const { return path_with_suffix(path_, kApiHistoryJournalSuffix); }

void save_api_client_store(ApiClientStore& store, ApiClientData& data) {
  ApiClientData copy = clone_api_client_data(data);
  copy.schema_version = kApiClientSchemaVersion;
  copy.known_secret_accounts = referenced_secret_accounts(copy);
  std::string text;
  try {
    text = store_text(copy);
    write_journal_bodies(store, data);
    write_file_atomically(store.path(), text, true);
  } catch (const AppError&) {
    // Memory goes back to what the files hold, so the failed operation's
    // change does not linger unsaved, nor a body file written for it.
    reread_api_client_files(store, data);
    remove_orphan_body_files(store.history_bodies_dir(), data, true);
    throw;
  }
  store.set_file_bytes(text.size());
  HistoryJournal& journal = store.journal();
  journal.all_on_disk();
  try {
    journal.start(store.journal_path(), text::sha256_bytes(text));
  } catch (const AppError&) {
    // The file holds everything; until a journal starts, the history's
    // changes save the file whole.
    journal.close();
  }
  data.schema_version = kApiClientSchemaVersion;
  data.known_secret_accounts = std::move(copy.known_secret_accounts);
}

void HistoryFolds::request(std::function<void()> fold) {
  std::lock_guard lock(mutex_);
  if (done_ && !done_->load()) return;
  thread_.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_ = NamedThread("qv-api-fold", [fold = std::move(fold), done] {
    fold();
    done->store(true);
  });
  done_ = std::move(done);
}

void HistoryFolds::wait() {
  std::lock_guard lock(mutex_);
  thread_.join();
  done_.reset();
}

void fold_api_history_journal(ApiClientStore& store, bool keep_journal) {
  store.folds().wait();
  // At the end the window closes now: nothing flushes the journal after its
  // file is gone.
  if (!keep_journal) store.group_commit().stop();
  store.body_flushes().wait_all();
  store.with_history([&](ApiClientData& data, HistoryFacts&) {
    HistoryJournal& journal = store.journal();
    if (journal.holds_records() || journal.failed() || !store.journal_bodies().empty()) {
      save_api_client_store(store, data);
    }
    if (!keep_journal) journal.remove(store.journal_path());
  });
}

HistoryJournal::Ticket commit_api_history_change(ApiClientStore& store, ApiClientData& data,
                                                 const HistoryChange& change) {
  HistoryJournal& journal = store.journal();
  // A journal that takes no records, or one whose flush failed: saving whole
  // puts everything in memory on disk, the waiting changes' too.
  if (!journal.open() || journal.failed()) {
    save_api_client_store(store, data);
    return 0;
  }
  if (change.empty()) return 0;
  try {
    return journal.append(change);
  } catch (const AppError&) {
    reread_api_client_files(store, data);
    throw;
  }
}

bool api_history_fold_wanted(ApiClientStore& store) {
  HistoryJournal& journal = store.journal();
  return journal.open() && journal.size() > std::max<std::uint64_t>(kHistoryJournalMinBytes, store.file_bytes() / 2);
}

namespace {

void fold_grown_journal(ApiClientStore& store) {
  // Copies of the bodies, written to their files outside the lock: sends go
  // on meanwhile, and may drop some of them.
  std::vector<std::pair<std::string, std::string>> bodies;
  const bool wanted = store.with_history([&](ApiClientData& data, HistoryFacts&) {
    if (!api_history_fold_wanted(store)) return false;
    for_each_journal_body(store, data, [&](const std::string& handle, const std::string& bytes) {
      bodies.emplace_back(handle, bytes);
    });
    return true;
  });
  if (!wanted) return;
  const fs::path bodies_dir = store.history_bodies_dir();
  try {
    std::vector<BodyFile> files;
    files.reserve(bodies.size());
    for (const auto& [handle, bytes] : bodies) {
      // Not the temporary name a save under the lock uses for the same body.
      files.push_back(BodyFile{bodies_dir / handle, fs::path(bodies_dir / handle).concat(".tmp"), bytes});
    }
    write_body_files(bodies_dir, files);
  } catch (const AppError&) {
    // The save under the lock writes them.
    bodies.clear();
  }
  const bool folded = store.with_history([&](ApiClientData& data, HistoryFacts&) {
    std::map<std::string, std::string>& held = store.journal_bodies();
    std::set<std::string_view> named;
    if (!bodies.empty()) {
      for (const auto& [id, payload] : data.history_payloads) {
        if (payload.body_handle) named.insert(*payload.body_handle);
      }
    }
    for (const auto& [handle, bytes] : bodies) {
      const auto found = held.find(handle);
      if (found != held.end() && found->second == bytes) {
        // Its file, on disk, is its copy from now on.
        held.erase(found);
      } else if (found == held.end() && !named.contains(handle)) {
        // Dropped meanwhile, while it had no file yet.
        std::error_code ec;
        fs::remove(bodies_dir / handle, ec);
      }
    }
    // A whole save meanwhile may have folded the journal already.
    if (!api_history_fold_wanted(store)) return false;
    try {
      save_api_client_store(store, data);
      return true;
    } catch (const AppError&) {
      // The changes stand in the journal, which a later fold takes in.
      return false;
    }
  });
  // The journal started over empty: the room its first record would make
  // (and flush) is made here.
  if (folded) store.journal().make_room_ahead();
}

}  // namespace

void request_api_history_fold(ApiClientStore& store) {
  store.folds().request([&store] {
    try {
      fold_grown_journal(store);
    } catch (const std::exception&) {
      // A poisoned lock: the journal keeps what the file lacks.
    }
  });
}

void HistoryGroupCommit::request(HistoryJournal::Ticket ticket, std::function<void(HistoryJournal::Ticket)> flush) {
  std::lock_guard lock(mutex_);
  if (!flush_) flush_ = std::move(flush);
  wanted_ = std::max(wanted_, ticket);
  // The window opens with the first record that waits; later ones join it.
  if (!open_ && !stopping_) open_window();
}

void HistoryGroupCommit::open_window() {
  open_ = true;
  window_ = timer().schedule(Timer::Clock::now() + kHistoryGroupCommit.get(), [this] {
    try {
      task_pool().spawn([this] { close_window(); });
    } catch (const std::system_error&) {
      // No thread for it: the flush runs here, late for the timer's other
      // callbacks rather than never.
      close_window();
    }
  });
}

void HistoryGroupCommit::close_window() {
  std::unique_lock lock(mutex_);
  const HistoryJournal::Ticket ticket = std::exchange(wanted_, 0);
  const std::function<void(HistoryJournal::Ticket)> flush = flush_;
  lock.unlock();
  if (ticket != 0) flush(ticket);
  lock.lock();
  open_ = false;
  // Records written while this flush ran wait for a window of their own.
  if (wanted_ != 0 && !stopping_) open_window();
  closed_.notify_all();
}

void HistoryGroupCommit::stop() {
  {
    std::lock_guard lock(mutex_);
    // No window opens from now on, so the timer's handle stays as it is.
    stopping_ = true;
  }
  // A window whose timer has not fired closes here, outside the lock, which
  // a callback running at this moment may take; one whose flush is queued
  // or running is waited for.
  const bool cancelled = window_.cancel();
  std::unique_lock lock(mutex_);
  if (cancelled) open_ = false;
  closed_.wait(lock, [&] { return !open_; });
  const HistoryJournal::Ticket ticket = std::exchange(wanted_, 0);
  const std::function<void(HistoryJournal::Ticket)> flush = flush_;
  lock.unlock();
  if (ticket != 0) flush(ticket);
  lock.lock();
  stopping_ = false;
}

namespace {

// Puts the record of `ticket` on disk for a change already answered. A
// flush that fails has the store saved whole instead: memory holds the
// change, and the sends that were answered keep their entries. Only when
// that save fails too are the changes not on disk given up, as after any
// failed flush.
void flush_deferred_change(ApiClientStore& store, HistoryJournal::Ticket ticket) {
  HistoryJournal& journal = store.journal();
  if (journal.wait(ticket) == 0) return;
  try {
    store.with_history([&](ApiClientData& data, HistoryFacts&) {
      if (!journal.failed()) return;
      try {
        save_api_client_store(store, data);
      } catch (const AppError&) {
        if (!journal.recover()) return;
        reread_api_client_files(store, data);
        store.forget_history_facts();
        remove_orphan_body_files(store.history_bodies_dir(), data, true);
      }
    });
  } catch (const std::exception&) {
    // A poisoned lock: the next change of the history finds the journal
    // failed and saves the store whole.
  }
}

}  // namespace

void defer_api_history_change(ApiClientStore& store, HistoryJournal::Ticket ticket) {
  if (ticket == 0) return;
  try {
    store.group_commit().request(ticket, [&store](HistoryJournal::Ticket t) { flush_deferred_change(store, t); });
  } catch (const std::system_error&) {
    // No thread for the window: this change is flushed now.
    flush_deferred_change(store, ticket);
  }
}

void await_api_history_change(ApiClientStore& store, HistoryJournal::Ticket ticket) {
  if (ticket == 0) return;
  HistoryJournal& journal = store.journal();
  if (journal.wait(ticket) == 0) return;
  store.with([&](ApiClientData& data) {
    if (!journal.recover()) return;
    reread_api_client_files(store, data);
    remove_orphan_body_files(store.history_bodies_dir(), data, true);
  });
  if (const int error_number = journal.wait(ticket)) throw_write_errno(error_number, store.journal_path());
}

ApiClientSnapshot snapshot_api_client_store(ApiClientStore& store) {
  return store.with([](const ApiClientData& data) {
    ApiClientSnapshot snapshot;
    for (const auto& [id, payload] : data.history_payloads) snapshot.history_disk_bytes += payload.body_size;
    snapshot.collections = data.collections;
    snapshot.folders = data.folders;
    snapshot.requests = data.requests;
    snapshot.environments = data.environments;
    snapshot.active_environment_id = data.active_environment_id;
    snapshot.history_retention = data.history_retention;
    snapshot.save_response_bodies = data.save_response_bodies;
    return snapshot;
  });
}

ApiRequestContext resolve_api_request_context(ApiClientStore& store, std::string_view collection_id,
                                              const std::optional<std::string>& folder_id,
                                              const std::optional<std::string>& environment_id) {
  return store.with([&](const ApiClientData& data) {
    ApiRequestContext context;
    const auto collection = std::find_if(data.collections.begin(), data.collections.end(),
                                         [&](const ApiCollection& c) { return c.id == collection_id; });
    if (collection == data.collections.end()) throw not_found_error("collection");
    context.collection = *collection;

    // A parent cycle can only come from a file edited by hand; a chain longer
    // than the folder list has one, and is reported like a missing folder.
    std::optional<std::string> next = folder_id;
    while (next) {
      const auto folder = std::find_if(data.folders.begin(), data.folders.end(),
                                       [&](const ApiFolder& f) { return f.id == *next; });
      if (folder == data.folders.end() || context.folders.size() == data.folders.size()) {
        throw not_found_error("pasta");
      }
      context.folders.push_back(*folder);
      next = folder->parent_id;
    }
    std::reverse(context.folders.begin(), context.folders.end());

    const std::optional<std::string>& chosen = environment_id ? environment_id : data.active_environment_id;
    if (chosen) {
      const auto environment = std::find_if(data.environments.begin(), data.environments.end(),
                                            [&](const ApiEnvironment& e) { return e.id == *chosen; });
      if (environment != data.environments.end()) context.environment = *environment;
    }
    return context;
  });
}

void set_active_api_environment(ApiClientStore& store, const std::optional<std::string>& id) {
  store.with([&](ApiClientData& data) {
    if (id && std::none_of(data.environments.begin(), data.environments.end(),
                           [&](const ApiEnvironment& e) { return e.id == *id; })) {
      throw not_found_error("ambiente");
    }
    data.active_environment_id = id;
    save_api_client_store(store, data);
  });
}

}  // namespace qv
