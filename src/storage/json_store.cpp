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
// flushed to the disk and given `mode`, ready to take its name.
void write_sealed(WorkingFile& file, const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_io_errno(errno);
  if (const int error = file.create(path.string()); error != 0) throw_io_errno(error);
  file.set_final_mode(mode);
  if (const int error = write_all_fd(file.fd(), bytes)) throw_io_errno(error);
  if (const int error = file.seal(WorkingFile::Flush::ToDisk); error != 0) throw_io_errno(error);
}

// A replaced file keeps its permissions; a new one is private to its owner.
mode_t replaced_mode(const std::filesystem::path& path) {
  struct stat current;
  if (::stat(path.c_str(), &current) == 0) return current.st_mode & 07777;
  return 0600;
}

}  // namespace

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
    if (ec) throw app_error_from_io(ec);
  }
  const std::filesystem::path temp = path_with_suffix(path, ".tmp");
  const std::filesystem::path backup = path_with_suffix(path, ".bak");

  const mode_t mode = owner_only ? 0600 : replaced_mode(path);
  WorkingFile file;
  write_sealed(file, temp, bytes, mode);

  if (metadata_readable(path)) {
    if (keep_backup) {
      if (metadata_readable(backup) && ::unlink(backup.c_str()) != 0) throw_io_errno(errno);
      if (::rename(path.c_str(), backup.c_str()) != 0) throw_io_errno(errno);
    } else if (::unlink(path.c_str()) != 0) {
      throw_io_errno(errno);
    }
  }

  // A failed rename leaves the working file to go with `file`.
  if (const int error_number = file.place(path.string()); error_number != 0) {
    if (keep_backup && metadata_readable(backup) && !metadata_readable(path)) ::rename(backup.c_str(), path.c_str());
    throw_io_errno(error_number);
  }
  // The rename is durable only once the folder entry is on disk too.
  sync_parent_folder(path);
}

void replace_file_by_rename(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view bytes) {
  WorkingFile file;
  write_sealed(file, temp, bytes, replaced_mode(path));
  if (const int error = file.place(path.string()); error != 0) throw_io_errno(error);
  // The rename is durable only once the folder entry is on disk too.
  sync_parent_folder(path);
}

namespace storage_detail {

bool load_store(const std::filesystem::path& path, const StoreParser& parse, const StoreWatcher& watch) {
  const std::filesystem::path backup = path_with_suffix(path, ".bak");

  auto read_backup = [&](FileBytes& bytes) {
    std::string error;
    if (!read_whole(backup, bytes, error, watch)) return false;
    return parse(bytes.view(), error);
  };

  if (!metadata_readable(path)) {
    FileBytes bytes;
    if (!read_backup(bytes)) return false;
    log::warn(log::kStorage, "estado local principal ausente; backup restaurado", {{"path", path}});
    write_file_atomically(path, bytes.view(), false);
    return true;
  }

  std::string primary_error;
  {
    FileBytes bytes;
    if (read_whole(path, bytes, primary_error, watch) && parse(bytes.view(), primary_error)) return true;
  }

  FileBytes bytes;
  if (!read_backup(bytes)) {
    throw internal_error(fmt::format("estado local inválido em {} e nenhum backup válido foi encontrado: {}",
                                     path.string(), primary_error));
  }
  log::warn(log::kStorage, "estado local recuperado a partir do backup", {{"path", path}, {"error", primary_error}});
  write_file_atomically(path, bytes.view(), false);
  return true;
}

}  // namespace storage_detail
}  // namespace qv
