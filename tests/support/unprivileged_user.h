// Permission-denied cases need a user the system refuses: the suites run as
// root in CI, for whom every access is allowed, so such cases run a probe
// program as an unprivileged user through runuser.
#pragma once

#include <sys/types.h>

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

}  // namespace qv::test
