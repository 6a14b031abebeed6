#include "storage/json_store.h"
#include "storage/file_replace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/named_thread.h"
#include "runtime/own_folder.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "storage/store_notices.h"
#include "text/time_text.h"

namespace qv {
namespace {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// From this size on, a file is read into memory mapped for it alone, in
// pieces of this size.
constexpr std::size_t kMappedReadBytes = 4 * 1024 * 1024;
constexpr std::size_t kReadPieceBytes = 1024 * 1024;

// The bytes of a whole file. A large one (a store holding a long history,
// tens of megabytes) is read into a private anonymous mapping whose pages
// are made a piece at a time in one go: a string's buffer would be
// zero-filled first and faulted in page by page, which costs more than the
// read itself.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { unmap(); }

  std::string_view view() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(text_);
  }

  // 0, or the errno of the failed read. `watch`, when given, sees the
  // bytes (see StoreWatcher).
  int read(int fd, std::size_t expected, const storage_detail::StoreWatcher& watch) {
    if (expected >= kMappedReadBytes) {
      // Room for a file that grew a little since it was measured; one that
      // grew beyond is read again into a string.
      const std::size_t room = expected + expected / 8 + 4096;
      void* map = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map != MAP_FAILED) {
        map_ = map;
        mapped_ = room;
        std::size_t filled = 0;
        if (const int failure = read_mapped(fd, watch, filled)) return failure;
        if (filled < room) {
          size_ = filled;
          return 0;
        }
        unmap();
        if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
      }
    }
    if (const int failure = read_whole_fd(fd, text_, UINT64_MAX, expected)) return failure;
    if (watch) watch(text_, true);
    return 0;
  }

 private:
  // Reads the file into the mapping a piece at a time, each piece's pages
  // made in one go first (not one fault a page); `watch` takes each piece
  // on a thread beside while the next is read, and goes on with the last
  // ones while the bytes are parsed (unmap waits for it). `filled` is the
  // count read (the whole room: the file grew beyond it).
  int read_mapped(int fd, const storage_detail::StoreWatcher& watch, std::size_t& filled) {
    char* const base = static_cast<char*>(map_);
    if (watch) {
      auto watching = std::make_unique<Watching>();
      Watching& w = *watching;
      try {
        w.thread = NamedThread("qv-store-watch", [&w, &watch, base] {
          std::size_t given = 0;
          for (;;) {
            std::unique_lock lock(w.mutex);
            w.moved.wait(lock, [&] { return w.read_to > given || w.ended; });
            const std::size_t to = w.read_to;
            const bool last = w.ended;
            lock.unlock();
            if (to > given) watch(std::string_view(base + given, to - given), given == 0);
            given = to;
            if (last) return;
          }
        });
        watching_ = std::move(watching);
      } catch (const std::system_error&) {
      }
    }
    int failure = 0;
    while (filled < mapped_) {
      const std::size_t piece = std::min(kReadPieceBytes, mapped_ - filled);
      // Without the call (an older kernel), the read makes the pages itself.
      (void)::madvise(base + filled, piece, MADV_POPULATE_WRITE);
      const ssize_t n = ::read(fd, base + filled, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
      if (watching_) publish(filled, false);
    }
    if (watching_) {
      publish(filled, true);
    } else if (watch && failure == 0 && filled < mapped_) {
      watch(std::string_view(base, filled), true);
    }
    return failure;
  }

  // The watcher's thread and what it has been told: how far the file is
  // read, and whether that is all.
  struct Watching {
    std::mutex mutex;
    std::condition_variable moved;
    std::size_t read_to = 0;
    bool ended = false;
    NamedThread thread;
  };

  void publish(std::size_t read_to, bool end) {
    {
      std::lock_guard lock(watching_->mutex);
      watching_->read_to = read_to;
      watching_->ended = watching_->ended || end;
    }
    watching_->moved.notify_one();
  }

  // Waits until the watcher has taken every piece read.
  void end_watch() {
    if (!watching_) return;
    publish(watching_->read_to, true);
    watching_->thread.join();
    watching_.reset();
  }

  void unmap() {
    end_watch();
    if (map_) {
      // Giving back the pages of tens of megabytes costs the kernel about as
      // much as making them: done on a thread of its own, off the path of
      // the load (nothing reads the bytes any more).
      void* const map = map_;
      const std::size_t bytes = mapped_;
      try {
        start_detached_thread("qv-store-unmap", [map, bytes] { ::munmap(map, bytes); });
      } catch (const std::system_error&) {
        ::munmap(map, bytes);
      }
    }
    map_ = nullptr;
    size_ = 0;
  }

  std::string text_;
  std::unique_ptr<Watching> watching_;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

// Whole-file read; on failure returns the system's error text instead.
bool read_whole(const std::filesystem::path& path, FileBytes& bytes, std::string& error,
                const storage_detail::StoreWatcher& watch) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = io_error_from_errno(errno).text;
    return false;
  }
  struct stat info;
  const std::size_t expected = ::fstat(fd.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  if (const int failure = bytes.read(fd.get(), expected, watch)) {
    error = io_error_from_errno(failure).text;
    return false;
  }
  return true;
}

// A working file at `path` (a leftover there removed first) holding `bytes`,
// flushed to the disk and given `mode`, ready to take its name: that of
// `target`, which a failure names.
void write_sealed(WorkingFile& file, const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                  const std::filesystem::path& target) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_write_errno(errno, target);
  if (const int error = file.create(path.string()); error != 0) throw_write_errno(error, target);
  file.set_final_mode(mode);
  if (const int error = write_all_fd(file.fd(), bytes)) throw_write_errno(error, target);
  if (const int error = file.seal(WorkingFile::Flush::ToDisk); error != 0) throw_write_errno(error, target);
}

// A replaced file keeps its permissions; a new one is private to its owner.
mode_t replaced_mode(const std::filesystem::path& path) {
  struct stat current;
  if (::stat(path.c_str(), &current) == 0) return current.st_mode & 07777;
  return 0600;
}

// "<name>.damaged-20240501T123456Z", and from the second try on "-2", "-3",
// ...: the time says when the damage was found, the number keeps a second
// damage within the same second from meeting the first one's copy.
std::filesystem::path damaged_name(const std::filesystem::path& path, const std::string& stamp, int attempt) {
  std::string suffix = ".damaged-" + stamp;
  if (attempt > 1) suffix += fmt::format("-{}", attempt);
  return path_with_suffix(path, suffix);
}

std::string damage_stamp() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(text::now_utc().time_since_epoch()).count();
  // 2024-05-01T12:34:56+00:00 -> 20240501T123456Z: no colons in a file name.
  std::string stamp;
  for (const char c : text::rfc3339_seconds(seconds).substr(0, 19)) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return stamp + "Z";
}

// Names tried before giving up: more damages in one second than this are
// no accident.
constexpr int kDamagedNameAttempts = 1000;

AppError damaged_copy_failed(const std::filesystem::path& path, int error_number) {
  log::warn(log::kStorage, "arquivo danificado não pôde ser guardado",
            {{"path", path}, {"error", io_error_from_errno(error_number).text}});
  const std::string_view full = disk_full_reason(error_number);
  if (!full.empty()) {
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::Internal, fmt::format("Não foi possível guardar uma cópia do arquivo danificado "
                                                          "\"{}\": {}.",
                                                          path.string(), full)),
        "O arquivo não foi alterado. Libere espaço no disco e tente novamente.");
  }
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::Internal,
                    fmt::format("Não foi possível guardar uma cópia do arquivo danificado \"{}\".", path.string())),
      "O arquivo não foi alterado. Verifique o espaço livre e as permissões da pasta e tente novamente.");
}

bool name_taken(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Writes `bytes` to a new file at `path`, whole or not at all: an unnamed
// file in its folder, flushed, then linked under the name (which a file there
// keeps: EEXIST). A file system without unnamed files (or a system without
// /proc, through which one is named) has it written under its name,
// exclusively, instead. 0, or the errno.
int write_whole_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {
    int error_number = write_all_fd(unnamed.get(), bytes);
    if (error_number == 0 && ::fsync(unnamed.get()) != 0) error_number = errno;
    if (error_number != 0) return error_number;
    const std::string name = fmt::format("/proc/self/fd/{}", unnamed.get());
    if (::linkat(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return errno;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int error_number = write_all_fd(fd.get(), bytes);
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  if (error_number == 0) error_number = fd.close();
  if (error_number != 0) ::unlink(path.c_str());
  return error_number;
}

// Moves `from` to `to` unless a file is there: a rename that never
// replaces, or, where the file system has no such rename, a second link
// made exclusively and the old name removed. 0, or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(to.c_str());
    return error_number;
  }
  return 0;
}

// A free name for the damaged bytes of `path`, its notice recorded (when
// there are notices): what then puts the bytes there may begin.
class DamagedName {
 public:
  DamagedName(const std::filesystem::path& path, StoreNotices* notices, const DamagedNotice& notice)
      : path_(path), notices_(notice ? notices : nullptr), notice_(notice), stamp_(damage_stamp()) {
    next();
  }
  const std::filesystem::path& kept() const { return kept_; }
  // The name was taken meanwhile: the next one, its notice in place of
  // the last one's.
  void next() {
    const std::filesystem::path taken = kept_;
    for (++attempt_; attempt_ <= kDamagedNameAttempts; ++attempt_) {
      kept_ = damaged_name(path_, stamp_, attempt_);
      if (name_taken(kept_)) continue;
      if (notices_) {
        try {
          notices_->add(notice_(kept_));
        } catch (...) {
          // Nothing is recorded for the new name: the last one's goes too.
          withdraw(taken);
          throw;
        }
      }
      withdraw(taken);
      return;
    }
    withdraw(taken);
    throw damaged_copy_failed(path_, EEXIST);
  }
  // Its notice taken back: the bytes are not there.
  void withdraw() const { withdraw(kept_); }

 private:
  void withdraw(const std::filesystem::path& name) const {
    if (notices_ && !name.empty()) notices_->withdraw(name);
  }

  const std::filesystem::path& path_;
  StoreNotices* notices_;
  const DamagedNotice& notice_;
  std::string stamp_;
  int attempt_ = 0;
  std::filesystem::path kept_;
};

// Puts the damaged bytes of `name`'s file there with `place` (0, or the
// errno; EEXIST tries the next name). A failure takes the notice back.
template <class Place>
std::filesystem::path keep_damaged(DamagedName& name, const std::filesystem::path& path, Place&& place) {
  for (;;) {
    const int error_number = place(name.kept());
    if (error_number == 0) {
      sync_parent_folder(name.kept());
      return name.kept();
    }
    if (error_number != EEXIST) {
      name.withdraw();
      throw damaged_copy_failed(path, error_number);
    }
    name.next();
  }
}

// The move of a damaged file to `aside`; 0, or the errno.
int move_aside(const std::filesystem::path& path, const std::filesystem::path& aside) {
  const int error_number = move_without_replacing(path, aside);
  if (error_number != 0) return error_number;
  // Its owner's alone, whatever the store allowed; a link moved aside keeps
  // the mode of what it points to.
  struct stat info;
  if (::lstat(aside.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    (void)::chmod(aside.c_str(), info.st_mode & 0700);
  }
  return 0;
}

}  // namespace

std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, StoreNotices* notices,
                                             const DamagedNotice& notice) {
  DamagedName name(path, notices, notice);
  return keep_damaged(name, path, [&](const std::filesystem::path& aside) { return move_aside(path, aside); });
}

std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                        StoreNotices* notices, const DamagedNotice& notice) {
  DamagedName name(path, notices, notice);
  return keep_damaged(name, path, [&](const std::filesystem::path& copy) { return write_whole_new_file(copy, bytes); });
}

int sync_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.append(suffix);
  return path.parent_path() / name;
}

void ensure_data_folder(const std::filesystem::path& data_dir) {
  if (const OwnFolder folder = prepare_own_folder(data_dir); !folder) throw_io_errno(folder.error);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool keep_backup,
                           bool owner_only) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec && (ec.category() == std::system_category() || ec.category() == std::generic_category())) {
      throw_write_errno(ec.value(), path);
    }
    if (ec) throw app_error_from_io(ec);
  }
  const std::filesystem::path temp = path_with_suffix(path, ".tmp");
  const std::filesystem::path backup = path_with_suffix(path, ".bak");

  const mode_t mode = owner_only ? 0600 : replaced_mode(path);
  WorkingFile file;
  write_sealed(file, temp, bytes, mode, path);

  if (metadata_readable(path)) {
    if (keep_backup) {
      if (metadata_readable(backup) && ::unlink(backup.c_str()) != 0) throw_write_errno(errno, path);
      if (::rename(path.c_str(), backup.c_str()) != 0) throw_write_errno(errno, path);
    } else if (::unlink(path.c_str()) != 0) {
      throw_write_errno(errno, path);
    }
  }

  // A failed rename leaves the working file to go with `file`.
  if (const int error_number = file.place(path.string()); error_number != 0) {
    if (keep_backup && metadata_readable(backup) && !metadata_readable(path)) ::rename(backup.c_str(), path.c_str());
    throw_write_errno(error_number, path);
  }
  // The rename is durable only once the folder entry is on disk too.
  sync_parent_folder(path);
}

void replace_file_by_rename(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view bytes) {
  WorkingFile file;
  write_sealed(file, temp, bytes, replaced_mode(path), path);
  if (const int error = file.place(path.string()); error != 0) throw_write_errno(error, path);
  // The rename is durable only once the folder entry is on disk too.
  sync_parent_folder(path);
}

namespace storage_detail {

StoreRead load_store(const std::filesystem::path& path, const StoreParser& parse, const StoreWatcher& watch,
                     StoreNotices* notices, const Companions& companions) {
  const std::filesystem::path backup = path_with_suffix(path, ".bak");

  auto read_backup = [&](FileBytes& bytes) {
    std::string error;
    if (!read_whole(backup, bytes, error, watch)) return false;
    return parse(bytes.view(), error);
  };

  if (!metadata_readable(path)) {
    FileBytes bytes;
    if (!read_backup(bytes)) return StoreRead::Default;
    log::warn(log::kStorage, "estado local principal ausente; backup restaurado", {{"path", path}});
    write_file_atomically(path, bytes.view(), false);
    return StoreRead::RestoredMissing;
  }

  std::string primary_error;
  {
    FileBytes bytes;
    if (read_whole(path, bytes, primary_error, watch) && parse(bytes.view(), primary_error)) return StoreRead::File;
  }

  FileBytes bytes;
  if (!read_backup(bytes)) {
    // The file stays as it is, for its owner to mend or move: the user is
    // told which file it is and what the reader found, not a generic error.
    log::error(log::kStorage, "estado local inválido e nenhum backup válido foi encontrado",
               {{"path", path}, {"error", primary_error}});
    throw app_error_with_suggestion(
        new_app_error(AppErrorKind::Internal,
                      fmt::format("O arquivo \"{}\" está danificado e não há cópia de segurança válida para "
                                  "recuperá-lo ({}).",
                                  path.string(), primary_error)),
        "O arquivo não foi alterado. Corrija-o, ou mova-o para outra pasta para começar com um arquivo novo.");
  }
  // What the damaged file still holds is not thrown away with it, nor what
  // was made on it: each is kept under a name of its own, and its notice
  // kept before that, so that a start ended at any step leaves either
  // nothing changed or a notice the next start tells. A failure undoes the
  // steps made, their notices with them.
  std::vector<std::filesystem::path> kept;
  const auto undo_companions = [&] {
    for (const std::filesystem::path& copy : kept) {
      ::unlink(copy.c_str());
      if (notices) notices->withdraw(copy);
    }
  };
  const DamagedNotice notice = [&](const std::filesystem::path& at) {
    return StoreNotice{
        path, at, backup,
        fmt::format("O arquivo \"{}\" estava danificado e foi substituído pela cópia de segurança \"{}\". O "
                    "arquivo danificado foi guardado em \"{}\".",
                    path.string(), backup.string(), at.string())};
  };
  // The file's own notice first, for the user reads of it first; then
  // what belongs to it, kept before the file moves.
  DamagedName name(path, notices, notice);
  std::filesystem::path aside;
  try {
    if (companions) {
      for (const Companion& companion : companions()) {
        kept.push_back(keep_damaged_copy(companion.path, companion.bytes, notices, companion.notice));
        log::warn(log::kStorage, "arquivo feito sobre o estado danificado guardado",
                  {{"path", companion.path}, {"copy", kept.back()}});
      }
    }
    aside = keep_damaged(name, path, [&](const std::filesystem::path& at) { return move_aside(path, at); });
  } catch (const AppError&) {
    name.withdraw();
    undo_companions();
    throw;
  }
  log::warn(log::kStorage, "estado local recuperado a partir do backup",
            {{"path", path}, {"error", primary_error}, {"damaged", aside}});
  try {
    write_file_atomically(path, bytes.view(), false);
  } catch (const AppError&) {
    // The damaged file goes back to its name: a later start tries again.
    if (move_without_replacing(aside, path) == 0 && notices) notices->withdraw(aside);
    undo_companions();
    throw;
  }
  return StoreRead::RecoveredDamaged;
}

}  // namespace storage_detail
}  // namespace qv
