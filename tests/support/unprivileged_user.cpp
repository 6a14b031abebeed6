#include "support/unprivileged_user.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "text/shell_quote.h"

namespace qv::test {

std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (!::getpwnam(kUnprivilegedUser)) {
    std::string command = "useradd -M -r -s /usr/sbin/nologin ";
    command.append(kUnprivilegedUser).append(" >/dev/null 2>&1");
    (void)std::system(command.c_str());
  }
  const struct passwd* user = ::getpwnam(kUnprivilegedUser);
  if (!user) return std::nullopt;
  return std::make_pair(user->pw_uid, user->pw_gid);
}

std::string run_unprivileged(const std::vector<std::string>& command) {
  std::string line = std::string("runuser -u ") + kUnprivilegedUser + " --";
  for (const std::string& arg : command) line += " " + text::shell_quote(arg);
  std::string output;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

pid_t fork_as(std::optional<std::pair<uid_t, gid_t>> as) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The death signal is set after the change of account, which clears it.
  if (as && ::getuid() == 0 && (::setgid(as->second) != 0 || ::setuid(as->first) != 0)) ::_exit(2);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(4);
  return 0;
}

bool stop_forked(pid_t& pid, std::atomic<bool>& stop) {
  if (pid <= 0) return true;
  stop = true;
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  pid = 0;
  return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::test
