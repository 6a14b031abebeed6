#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"
#include "runtime/own_folder.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr char kAccepted = 'A';

std::string errno_text(int error_number) { return std::strerror(error_number); }

// A Unix socket's address for `path`. A path too long for an address is
// reached through its folder's descriptor under /proc/self/fd, which names
// the same folder in a few bytes; the descriptor stays open as long as the
// address is used.
struct SocketAddress {
  sockaddr_un address{};
  UniqueFd folder;
};

std::optional<SocketAddress> socket_address(const fs::path& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof out.address.sun_path) {
    out.folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return std::nullopt;
    text = fmt::format("/proc/self/fd/{}/{}", out.folder.get(), path.filename().string());
    if (text.size() >= sizeof out.address.sun_path) return std::nullopt;
  }
  std::memcpy(out.address.sun_path, text.data(), text.size());
  return out;
}

sockaddr* as_sockaddr(SocketAddress& address) { return reinterpret_cast<sockaddr*>(&address.address); }

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, poll_timeout_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request: the working folder and each argument, each followed by a NUL
// (none of them can hold one), up to the sender's end of writing.
std::string encode(const SecondLaunch& launch) {
  std::string bytes = launch.cwd;
  bytes.push_back('\0');
  for (const std::string& arg : launch.args) {
    bytes += arg;
    bytes.push_back('\0');
  }
  return bytes;
}

std::optional<SecondLaunch> decode(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  SecondLaunch launch;
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    std::string part(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      launch.cwd = std::move(part);
      first = false;
    } else {
      launch.args.push_back(std::move(part));
    }
  }
  return launch;
}

}  // namespace

fs::path instance_dir() {
  if (const auto runtime = platform::runtime_dir()) {
    // The runtime folder itself is the session's: it is never made here.
    if (const OwnFolder folder = prepare_own_folder(*runtime, MissingParents::Refuse); !folder) {
      throw std::runtime_error(folder.failure);
    }
    return *runtime;
  }
  const auto cache = platform::cache_dir();
  if (!cache) throw std::runtime_error("pasta de cache desconhecida (defina HOME)");
  const OwnFolder cache_folder = prepare_own_folder(*cache);
  if (!cache_folder) throw std::runtime_error(cache_folder.failure);
  const fs::path dir = *cache / "instance";
  if (const OwnFolder folder = prepare_own_folder_at(cache_folder.fd.get(), "instance", dir); !folder) {
    throw std::runtime_error(folder.failure);
  }
  return dir;
}

namespace {

// A lock file only this user can ever have opened: a regular file of the
// user's, with no other name and no access for anyone else. Anything else at
// the lock's name (another user's file, one open to others, a second name of
// a file elsewhere, a link, a FIFO) may be held or opened by someone else.
bool is_private_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 && (info.st_mode & 077) == 0;
}

// Whether `name` in `folder` still is the open file `fd`, as lstat sees it.
bool still_named(int folder, const char* name, int fd) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(open_file, named);
}

// What is at the lock's name, looked at without opening it for use (a FIFO or
// a device is never opened): its status, or none when nothing is there.
std::optional<struct stat> entry_at(int folder, const char* name, const fs::path& shown) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw std::runtime_error("não foi possível abrir " + shown.string() + ": " + errno_text(errno));
}

// Takes the lock of the private file `fd` at the lock's name: taken, held by
// another start (a running instance, or one that has just put it there), or
// no longer at the name.
enum class LockOutcome { taken, held, moved };
LockOutcome lock_named_file(int folder, const char* name, int fd, const fs::path& shown) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockOutcome::held;
    throw std::runtime_error("não foi possível travar " + shown.string() + ": " + errno_text(errno));
  }
  // Held by the open file, not its name: it counts only while the name
  // still is this file.
  return still_named(folder, name, fd) ? LockOutcome::taken : LockOutcome::moved;
}

// What the guard's name holds when it is no file of the user's own, and what
// to do about it, for the message that ends the start.
std::string guard_refusal(const struct stat& info, const fs::path& shown) {
  constexpr std::string_view kMadeAgain = "o Quorvalent o cria de novo ao iniciar";
  if (S_ISDIR(info.st_mode)) {
    return fmt::format("{} é uma pasta, não um arquivo: com o Quorvalent fechado, apague ou mova essa pasta ({})",
                       shown.string(), kMadeAgain);
  }
  std::string what;
  if (S_ISLNK(info.st_mode)) {
    what = "é um link simbólico, não um arquivo deste usuário";
  } else if (S_ISFIFO(info.st_mode)) {
    what = "é um FIFO (pipe nomeado), não um arquivo comum";
  } else if (S_ISSOCK(info.st_mode)) {
    what = "é um socket, não um arquivo comum";
  } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    what = "é um dispositivo, não um arquivo comum";
  } else if (!S_ISREG(info.st_mode)) {
    what = "não é um arquivo comum";
  } else {
    what = fmt::format("pertence a outro usuário (uid {})", info.st_uid);
  }
  return fmt::format("o arquivo {} {}: com o Quorvalent fechado, apague-o ({})", shown.string(), what, kMadeAgain);
}

// Starts that replace a lock file take turns on a guard file of its own, so
// that no start ever replaces the file another one has just put in place
// and locked: under the guard the name is looked at again, and only what is
// still not a private file is replaced. The guard is never replaced itself
// (two starts would then each hold a guard of their own). It holds nothing
// and grants nothing but its flock, which counts only between this user's
// starts: a regular file of the user's is used whatever its mode, narrowed
// to 0600 so that no one else can open it from then on, and whatever other
// names it has (a backup restored by `cp -al`): who can open a file is
// decided by its owner and mode, not by the name it is reached through, and
// other names of a file the user owns are the user's or root's to make
// (the data folder is the user's alone). A second data folder that shares
// it by such a name only takes turns with this one for that moment. Anything
// else (a link, a folder, a FIFO, another user's file) is never opened, and
// ends the start with a message that says what it is and what to do.
UniqueFd take_replace_guard(int folder, const fs::path& dir) {
  const fs::path shown = dir / kDataLockGuardName;
  UniqueFd guard;
  for (int attempt = 0;; ++attempt) {
    guard.reset(::openat(folder, kDataLockGuardName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (guard) break;
    if (errno != EEXIST) throw std::runtime_error("não foi possível abrir " + shown.string() + ": " + errno_text(errno));
    // Looked at through a descriptor of the name itself, which opens
    // nothing (a FIFO or a device is never opened for use); the file is
    // then opened from that descriptor, so the file used is the one checked.
    UniqueFd named(::openat(folder, kDataLockGuardName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named && errno == ENOENT && attempt < 3) continue;  // removed since: made anew
    struct stat info {};
    if (!named || ::fstat(named.get(), &info) != 0) {
      throw std::runtime_error("não foi possível abrir " + shown.string() + ": " + errno_text(errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) throw std::runtime_error(guard_refusal(info, shown));
    const std::string itself = fmt::format("/proc/self/fd/{}", named.get());
    if ((info.st_mode & 07777) != 0600 && ::chmod(itself.c_str(), 0600) != 0) {
      throw std::runtime_error("não foi possível proteger " + shown.string() + ": " + errno_text(errno));
    }
    guard.reset(::open(itself.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!guard) throw std::runtime_error("não foi possível abrir " + shown.string() + ": " + errno_text(errno));
    break;
  }
  // Held only by another start of this user's for the moment it replaces
  // the lock file.
  while (::flock(guard.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("não foi possível travar " + shown.string() + ": " + errno_text(errno));
  }
  return guard;
}

// Under the guard: puts a new private file, already locked, in place of
// what is at the lock's name (`replaced`, not a private file), in one rename.
UniqueFd replace_lock_file(int folder, const fs::path& lock_path, const struct stat& replaced) {
  if (S_ISDIR(replaced.st_mode)) {
    throw std::runtime_error("não foi possível travar " + lock_path.string() + ": " + errno_text(EISDIR));
  }
  WorkingFile file;
  if (const int error = file.create_at(folder, fmt::format("{}.{}.tmp", kDataLockFileName, text::new_uuid_v4()));
      error != 0) {
    throw std::runtime_error("não foi possível criar o arquivo de trava em " + lock_path.parent_path().string() + ": " +
                             errno_text(error));
  }
  // The lock outlives the working file's own descriptor, which placing it
  // closes: it belongs to the open file, which this copy keeps open.
  UniqueFd fd(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("não foi possível travar " + lock_path.string() + ": " + errno_text(errno));
  }
  file.set_final_mode(0600);
  if (const int error = file.place(kDataLockFileName, WorkingFile::Flush::None); error != 0) {
    throw std::runtime_error("não foi possível substituir " + lock_path.string() + ": " + errno_text(error));
  }
  log::info(log::kSingleInstance, "arquivo de trava da pasta de dados substituído", {{"path", lock_path}});
  return fd;
}

}  // namespace

std::optional<UniqueFd> lock_data_folder(const fs::path& dir) {
  const OwnFolder prepared = prepare_own_folder(dir);
  if (!prepared) throw std::runtime_error(prepared.failure);
  const int folder = prepared.fd.get();
  const fs::path lock_path = dir / kDataLockFileName;
  // Each turn ends with the lock, or sees the name change under it (another
  // start made or replaced the file meanwhile) and looks again; such changes
  // settle at once, since a private file, once there, stays.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A missing file is made private from the start: created exclusively,
    // so two starts that both found none never each make one.
    UniqueFd made(::openat(folder, kDataLockFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made) {
      switch (lock_named_file(folder, kDataLockFileName, made.get(), lock_path)) {
        case LockOutcome::taken: return made;
        case LockOutcome::held: return std::nullopt;
        case LockOutcome::moved: continue;
      }
    }
    if (errno != EEXIST) throw std::runtime_error("não foi possível abrir " + lock_path.string() + ": " + errno_text(errno));
    const auto seen = entry_at(folder, kDataLockFileName, lock_path);
    if (!seen) continue;
    if (is_private_file(*seen)) {
      UniqueFd fd(::openat(folder, kDataLockFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_inode(opened, *seen)) continue;
      switch (lock_named_file(folder, kDataLockFileName, fd.get(), lock_path)) {
        case LockOutcome::taken: return fd;
        case LockOutcome::held: return std::nullopt;
        case LockOutcome::moved: continue;
      }
    }
    // Anything else is replaced, never opened or followed; under the guard,
    // and only while it is still there. A flock is held by the open file,
    // not its name, so whoever kept the old one open holds nothing that
    // counts.
    const UniqueFd guard = take_replace_guard(folder, dir);
    const auto now = entry_at(folder, kDataLockFileName, lock_path);
    if (!now || is_private_file(*now)) continue;
    UniqueFd fd = replace_lock_file(folder, lock_path, *now);
    if (still_named(folder, kDataLockFileName, fd.get())) return fd;
  }
  throw std::runtime_error("não foi possível travar " + lock_path.string() + ": o arquivo mudou a cada tentativa");
}

DataFolderClaim claim_data_folder(const fs::path& dir) {
  DataFolderClaim claim;
  try {
    claim.lock = lock_data_folder(dir);
    if (!claim.lock) claim.refusal = "outra instância do Quorvalent já usa a pasta de dados " + dir.string();
  } catch (const std::exception& failure) {
    log::error(log::kSingleInstance, "pasta de dados não travada", {{"error", failure.what()}});
    claim.refusal = std::string("pasta de dados não travada: ") + failure.what();
  }
  return claim;
}

std::vector<std::string> absolute_launch_args(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 || arg.empty() || arg[0] == '-' || arg[0] == '/') {
      out.push_back(arg);
    } else {
      out.push_back((fs::path(cwd) / arg).string());
    }
  }
  return out;
}

InstanceListener::InstanceListener(int lock_fd, int socket_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)), socket_path_(std::move(socket_path)) {}

InstanceListener::~InstanceListener() {
  signal_wake_fd(stop_fd_);
  thread_.join();
  ::unlink(socket_path_.c_str());
  ::close(socket_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);
}

void InstanceListener::start(std::function<void(SecondLaunch)> on_launch) {
  on_launch_ = std::move(on_launch);
  thread_ = NamedThread("single-instance", [this] { serve(); });
}

namespace {

struct PendingRequest {
  UniqueFd fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

enum class ReadState { waiting, complete, invalid };

// Reads what the client has sent so far without waiting for more.
ReadState read_available(PendingRequest& request) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(request.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::waiting;
    if (n < 0) return ReadState::invalid;
    if (n == 0) return ReadState::complete;
    request.bytes.append(chunk, static_cast<std::size_t>(n));
    if (request.bytes.size() > kMaxRequestBytes) return ReadState::invalid;
  }
}

void refuse_request(const PendingRequest& request) {
  log::warn(log::kSingleInstance, "pedido de outra instância inválido", {{"bytes", request.bytes.size()}});
}

}  // namespace

// Every connected client is read side by side, each within its own time
// limit, so a client that stays silent delays no other.
void InstanceListener::serve() {
  std::vector<PendingRequest> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{socket_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}});
    auto next_deadline = std::chrono::steady_clock::time_point::max();
    for (const PendingRequest& request : pending) {
      fds.push_back({request.fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, request.deadline);
    }
    if (::poll(fds.data(), fds.size(), pending.empty() ? -1 : poll_timeout_ms(next_deadline)) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;

    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingRequest> still_pending;
    std::vector<SecondLaunch> launches;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingRequest& request = pending[i];
      const ReadState state = fds[i + 2].revents != 0 ? read_available(request) : ReadState::waiting;
      if (state == ReadState::waiting && now < request.deadline) {
        still_pending.push_back(std::move(request));
        continue;
      }
      std::optional<SecondLaunch> launch;
      if (state == ReadState::complete) launch = decode(request.bytes);
      if (!launch) {
        refuse_request(request);
        continue;
      }
      (void)::send(request.fd.get(), &kAccepted, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      launches.push_back(std::move(*launch));
    }
    pending = std::move(still_pending);

    if (fds[0].revents != 0) {
      for (;;) {
        UniqueFd client(::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) break;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
          log::warn(log::kSingleInstance, "pedido de outra instância recusado: usuário diferente", {{"uid", peer.uid}});
          continue;
        }
        if (pending.size() >= kInstanceMaxClients) {
          refuse_request(pending.front());
          pending.erase(pending.begin());
        }
        pending.push_back({std::move(client), {}, deadline_after(kInstanceIoTimeout.get())});
      }
    }
    for (SecondLaunch& launch : launches) {
      if (on_launch_) on_launch_(std::move(launch));
    }
  }
}

InstanceClaim InstanceClaim::claim(const fs::path& dir) {
  InstanceClaim claim;
  const fs::path lock_path = dir / "instance.lock";
  claim.socket_path = dir / "instance.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) throw std::runtime_error("não foi possível abrir " + lock_path.string() + ": " + errno_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    ::close(lock_fd);
    if (failure == EWOULDBLOCK) return claim;  // another instance runs
    throw std::runtime_error("não foi possível travar " + lock_path.string() + ": " + errno_text(failure));
  }

  // The lock is ours: whatever socket file is left belongs to an instance
  // that has ended. The socket listens under a name of its own first and
  // takes the shared name only then, so that a later instance finds the name
  // either missing or listening, and learns of the change from the folder.
  // Nothing at the shared name is a live socket then, whatever it is: a
  // folder there would refuse the rename, so it goes first.
  const fs::path staged_path = dir / ("instance.sock." + std::to_string(::getpid()));
  std::optional<SocketAddress> address = socket_address(staged_path);
  if (!address) {
    ::close(lock_fd);
    throw std::runtime_error("caminho longo demais para o socket: " + claim.socket_path.string());
  }
  ::unlink(staged_path.c_str());
  struct stat existing;
  if (::lstat(claim.socket_path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    std::error_code ec;
    fs::remove_all(claim.socket_path, ec);
  }
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_fd < 0 || ::bind(socket_fd, as_sockaddr(*address), sizeof address->address) != 0 ||
      ::listen(socket_fd, SOMAXCONN) != 0 || ::rename(staged_path.c_str(), claim.socket_path.c_str()) != 0) {
    const int failure = errno;
    if (socket_fd >= 0) ::close(socket_fd);
    ::unlink(staged_path.c_str());
    ::close(lock_fd);
    throw std::runtime_error("não foi possível escutar em " + claim.socket_path.string() + ": " + errno_text(failure));
  }
  claim.listener.reset(new InstanceListener(lock_fd, socket_fd, claim.socket_path));
  return claim;
}

std::optional<std::string> hand_over_launch(const fs::path& socket_path, const SecondLaunch& launch) {
  std::optional<SocketAddress> address = socket_address(socket_path);
  if (!address) return "caminho longo demais para o socket: " + socket_path.string();
  const auto deadline = deadline_after(kInstanceConnectTimeout.get());
  // The first instance holds the lock a moment before its socket takes its
  // name: a failed connect waits for the folder to change, watched before the
  // first attempt so that no change goes unseen.
  UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (changes.get() >= 0) {
    ::inotify_add_watch(changes.get(), socket_path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  }
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "não foi possível criar o socket: " + errno_text(errno);
    if (::connect(fd, as_sockaddr(*address), sizeof address->address) == 0) break;
    const int failure = errno;
    ::close(fd);
    fd = -1;
    if ((failure != ENOENT && failure != ECONNREFUSED) || changes.get() < 0 ||
        !wait_ready(changes.get(), POLLIN, deadline)) {
      return "não foi possível falar com a instância em execução: " + errno_text(failure);
    }
    char events[4096];
    while (::read(changes.get(), events, sizeof events) > 0) {
    }
  }
  const auto io_deadline = deadline_after(kInstanceIoTimeout.get());
  const bool sent = write_all(fd, encode(launch), io_deadline);
  ::shutdown(fd, SHUT_WR);
  char reply = 0;
  bool accepted = false;
  if (sent && wait_ready(fd, POLLIN, io_deadline)) accepted = ::recv(fd, &reply, 1, 0) == 1 && reply == kAccepted;
  ::close(fd);
  if (!accepted) return std::string("a instância em execução recusou o pedido");
  return std::nullopt;
}

}  // namespace qv
