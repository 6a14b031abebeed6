// Runs a test program inside a private session bus with a GNOME keyring
// unlocked by a throw-away password in a temporary HOME, so that checks
// against the real Secret Service never touch the user's own keyring.
#pragma once

#include <string>

namespace qv::test {

// Runs `program` (a GoogleTest binary) in the private keyring and checks it
// passed `expected_tests` tests. Skips, or fails under CI, when the keyring
// programs are missing.
void run_in_private_keyring(const std::string& program, int expected_tests);

// Inside the keyring: what `secret-tool lookup` finds under the
// application's service and `account`, as other programs see it.
std::string secret_tool_lookup(const std::string& account);

}  // namespace qv::test
