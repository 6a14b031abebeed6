// One running instance per user. The first start takes a lock in a folder of
// the user's own and listens on a Unix socket beside it; a later start finds
// the lock taken and hands its arguments and working folder over that socket
// instead of starting a second application. The listener only takes requests
// from processes of its own user, and serves them side by side, so a client
// that connects and says nothing holds up no one.
//
// The application also locks its data folder for its life: when the guard
// cannot be set up, or two starts reached different guards (one with a
// runtime folder, one without), the data folder still admits one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/named_thread.h"
#include "runtime/unique_fd.h"
#include "runtime/waits.h"

namespace qv {

struct SecondLaunch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

inline constexpr NamedWait kInstanceConnectTimeout{"single_instance.connect_timeout", std::chrono::seconds(3)};
inline constexpr NamedWait kInstanceIoTimeout{"single_instance.io_timeout", std::chrono::seconds(5)};
// Requests the listener reads side by side; past it the longest waiting one
// is dropped to make room.
inline constexpr std::size_t kInstanceMaxClients = 64;

// $XDG_RUNTIME_DIR/com.quorvalent.app, else "instance" in the user's cache
// folder (never a shared folder such as /tmp, where another user could make
// it first); each prepared as the user's own (prepare_own_folder). Throws
// std::runtime_error when a folder on the way is not this user's own, or no
// such folder is known.
std::filesystem::path instance_dir();

// The lock file inside the data folder, and the guard that starts replacing
// a lock file take turns on.
inline constexpr const char* kDataLockFileName = "quorvalent.lock";
inline constexpr const char* kDataLockGuardName = "quorvalent.lock.guard";

// Takes the lock of the data folder `dir` for as long as the result lives:
// the folder is prepared for its user alone (prepare_own_folder) and the lock
// is a flock on the file kDataLockFileName in it, a private file of this
// user's (0600, no other name) that only this user can hold; whatever else
// is at that name is replaced, never followed or opened. Of any number of
// starts at once, one takes it. Empty when another process holds it; throws
// std::runtime_error, with the text to end the start with, when the folder
// is not the user's own or the lock cannot be taken.
std::optional<UniqueFd> lock_data_folder(const std::filesystem::path& dir);

// The start of an executable on the data folder `dir`: its lock, or the text
// to end the start with ("outra instância do Quorvalent já usa a pasta de
// dados ..." when another instance holds it, "pasta de dados não travada:
// ..." when it cannot be taken). A start never runs without it.
struct DataFolderClaim {
  std::optional<UniqueFd> lock;
  std::string refusal;
};
DataFolderClaim claim_data_folder(const std::filesystem::path& dir);

// Arguments that name relative paths become absolute against `cwd`, so that
// the running instance reads them as the second start meant them; options
// (beginning with "-") and the program path stay as they are.
std::vector<std::string> absolute_launch_args(const std::vector<std::string>& args, const std::string& cwd);

class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts taking requests; `on_launch` runs on the listener's thread.
  void start(std::function<void(SecondLaunch)> on_launch);

 private:
  friend struct InstanceClaim;
  InstanceListener(int lock_fd, int socket_fd, std::filesystem::path socket_path);
  void serve();

  int lock_fd_;
  int socket_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_launch_;
  NamedThread thread_;
};

struct InstanceClaim {
  // Set when this process is the first instance.
  std::unique_ptr<InstanceListener> listener;
  // Otherwise: the running instance's socket.
  std::filesystem::path socket_path;

  static InstanceClaim claim(const std::filesystem::path& dir);
};

// Sends the launch to the running instance; the text to print when it could
// not be handed over.
std::optional<std::string> hand_over_launch(const std::filesystem::path& socket_path, const SecondLaunch& launch);

}  // namespace qv
