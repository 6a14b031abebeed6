#include "support/private_bus.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "runtime/process.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// One word of a service's Exec line, quoted when the bus would split it.
std::string exec_word(const std::string& word) {
  if (word.find_first_of(" \t'\"\\") == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

bool PrivateBus::available() {
  return ::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0 &&
         fs::exists("/usr/lib/python3/dist-packages/gi");
}

PrivateBus::PrivateBus(const fs::path& dir, const std::vector<Service>& services,
                       const std::map<std::string, std::string>& env) {
  const fs::path service_dir = dir / "bus-services";
  fs::create_directories(service_dir);
  for (const Service& service : services) {
    std::string exec;
    for (const std::string& word : service.command) exec += (exec.empty() ? "" : " ") + exec_word(word);
    write_file(service_dir / (service.name + ".service"),
               "[D-BUS Service]\nName=" + service.name + "\nExec=" + exec + "\n");
  }
  const fs::path config = dir / "bus.conf";
  write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir.string() + R"(</listen>
  <servicedir>)" + service_dir.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  auto started = Process::spawn(ProcessSpec{
      .program = "/usr/bin/dbus-daemon",
      .args = {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + config.string()},
      .extra_env = env,
  });
  if (!started.ok()) throw std::runtime_error("dbus-daemon: " + started.error().io.text);
  daemon_ = std::make_unique<Process>(std::move(*started));
  address_ = read_first_line(daemon_->stdout_fd());
  if (!address_.starts_with("unix:")) throw std::runtime_error("the private bus gave no address: " + address_);
  if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = before;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (previous_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The services the bus started are in its process group.
  daemon_->terminate_group(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

}  // namespace qv::test
