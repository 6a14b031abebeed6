// Local terminals: an interactive shell on a pseudo-terminal in a folder of a
// trusted local workspace. Each terminal has a reader thread that drains the
// pseudo-terminal and a flush thread that batches the output into
// "local://terminal-data" events for the window that opened it; when the
// output ends, for whatever reason, the flush thread forgets the terminal and
// sends "local://terminal-closed" exactly once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/sync.h"
#include "runtime/waits.h"
#include "runtime/window_events.h"

namespace qv {

class AuthorizedLocalRoots;

inline constexpr std::string_view kLocalTerminalDataEvent = "local://terminal-data";
inline constexpr std::string_view kLocalTerminalClosedEvent = "local://terminal-closed";
inline constexpr const char* kLocalTerminalsLockPoisoned = "lock de terminais locais envenenado";

inline constexpr std::size_t kTerminalReadBytes = 8192;
inline constexpr std::size_t kTerminalSmallChunk = 512;
inline constexpr std::size_t kTerminalLargeBatch = 262144;
inline constexpr NamedWait kLocalTerminalBatchWait{"terminal.local.batch", std::chrono::milliseconds(8)};

using TerminalEventSink = WindowEventSink;

// The shell process on its pseudo-terminal. Dropping it closes the terminal
// (its output then ends) and reaps the shell; the shell itself is killed only
// by kill().
class LocalPty {
 public:
  LocalPty(pid_t pid, int master, int stop_event);
  ~LocalPty();
  LocalPty(const LocalPty&) = delete;
  LocalPty& operator=(const LocalPty&) = delete;

  pid_t pid() const { return pid_; }
  // Writes every byte to the shell's input. Returns 0 or the errno.
  int write_input(std::string_view bytes);
  // Returns 0 or the errno.
  int resize(std::uint16_t cols, std::uint16_t rows);
  // Kills the shell's whole process group.
  void kill();

 private:
  pid_t pid_;
  int master_;
  int stop_event_;
};

struct LocalTerminal {
  std::string owner_window;
  std::string workspace_key;
  std::unique_ptr<LocalPty> pty;
};

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class LocalTerminalRevocation {
 public:
  virtual ~LocalTerminalRevocation() = default;
  // Removes every local terminal of the workspace from the registry and
  // terminates its shell; the number closed. Throws AppError on failure.
  virtual std::size_t close_local_terminals_of_workspace(const std::string& workspace_id) = 0;
};

class LocalTerminalRegistry : public LocalTerminalRevocation {
 public:
  LocalTerminalRegistry() : terminals_(kLocalTerminalsLockPoisoned) {}

  void insert(const std::string& id, LocalTerminal terminal);
  // not_found "terminal local", or permission_denied "terminal de outra janela".
  void get_window_terminal(const std::string& id, const std::string& window_label);
  // The terminal's workspace key; not_found "terminal local".
  std::string get_workspace_key(const std::string& id);
  void write_input(const std::string& id, std::string_view bytes);
  // A 0 in either dimension becomes 1.
  void resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  // Takes the terminal out, kills its shell and closes it; nothing for an
  // unknown id.
  void remove(const std::string& id);
  // Takes the terminal out without killing its shell (its output has ended);
  // never fails.
  void forget(const std::string& id);
  void close_window_terminals(const std::string& window_label);
  std::size_t close_local_terminals_of_workspace(const std::string& workspace_key) override;

  bool contains(const std::string& id);
  // The registry's lock, for tests that need it poisoned.
  Guarded<std::unordered_map<std::string, LocalTerminal>>& guarded() { return terminals_; }

 private:
  Guarded<std::unordered_map<std::string, LocalTerminal>> terminals_;
};

// The program a shell choice runs on this system: "auto" and "wsl" the
// user's login shell ($SHELL -l, else /bin/bash -l), "cmd" /bin/sh, and
// "powershell" pwsh when it is on PATH. Throws the validation errors.
std::vector<std::string> local_shell_command(std::string_view shell);

// Authorises `root`, starts the shell there on a pseudo-terminal of cols x
// rows (0 taken as 1), registers it and starts its threads; the new id.
std::string spawn_local_terminal(const std::shared_ptr<LocalTerminalRegistry>& registry, AuthorizedLocalRoots& roots,
                                 TerminalEventSink emit, const std::string& owner_window,
                                 const std::string& workspace_key, std::string_view root, std::uint16_t cols,
                                 std::uint16_t rows, std::string_view shell);

}  // namespace qv
