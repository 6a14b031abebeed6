// A session bus of the test's own: dbus-daemon with a configuration whose
// only service folder is the one this fixture writes, so that D-Bus
// activation starts exactly the services the test names and nothing the
// machine has installed. While it lives it is this process's session bus.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/services.h"

namespace qv {
class Process;
}

namespace qv::test {

class PrivateBus {
 public:
  // A bus name the bus starts, on the first message sent to it, by running
  // `command` (a program and its arguments).
  struct Service {
    std::string name;
    std::vector<std::string> command;
  };

  // `dir` gets the configuration and the service folder; `env` is added to
  // the environment of the bus and of every service it starts.
  PrivateBus(const std::filesystem::path& dir, const std::vector<Service>& services,
             const std::map<std::string, std::string>& env = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // What a program started beside the bus needs to reach it.
  std::map<std::string, std::string> client_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // Whether dbus-daemon and Debian's python3 (with its GObject bindings, which
  // the scripted peers use) are installed.
  static bool available();

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
  std::optional<std::string> previous_;
};

}  // namespace qv::test

#define QV_REQUIRE_PRIVATE_BUS()                                                                        \
  do {                                                                                                  \
    if (!::qv::test::PrivateBus::available()) {                                                         \
      if (::qv::test::running_in_ci()) FAIL() << "dbus-daemon or python3-gi is not installed";         \
      GTEST_SKIP() << "dbus-daemon or python3-gi is not installed (scripts/install-deps installs them)"; \
    }                                                                                                   \
  } while (0)
