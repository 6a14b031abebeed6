// Permission-denied cases need a user the system refuses: the suites run as
// root in CI, for whom every access is allowed, so such cases run a probe
// program as an unprivileged user through runuser.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

inline constexpr const char* kUnprivilegedUser = "qvlocal";

// The user's ids, creating the user when missing. Nothing unless this process
// runs as root (only root may create the user and switch to it).
std::optional<std::pair<uid_t, gid_t>> unprivileged_user();

// Runs the program with its arguments as that user and returns its standard
// output.
std::string run_unprivileged(const std::vector<std::string>& command);

// Forks a child that runs as the account `as` (uid, gid) where this process
// runs as root (as this process's own otherwise) and ends when this process
// does, even one that is killed. Returns 0 in the child, where only
// async-signal-safe calls may follow; a child that cannot take the account
// exits at once. The child's pid in the parent, -1 when none started.
pid_t fork_as(std::optional<std::pair<uid_t, gid_t>> as);

// A child forked as fork_as does that runs `body` (async-signal-safe calls
// only) and exits with 0; its pid goes to `pid`. Whether it started.
template <class Body>
bool start_forked_as(pid_t& pid, std::optional<std::pair<uid_t, gid_t>> as, Body&& body) {
  pid = fork_as(as);
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  if (pid > 0) return true;
  pid = 0;
  return false;
}

// Sets `stop`, which the child's body watches, and waits for the child:
// whether it exited with 0. Nothing to do (true) without a child.
bool stop_forked(pid_t& pid, std::atomic<bool>& stop);

}  // namespace qv::test
