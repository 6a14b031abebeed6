// Run as `test_desktop --instance-client SOCKET ARG...` (under another user):
// hands a launch to the instance listening on SOCKET and exits 0 when it was
// accepted, 1 with the reason otherwise.
//
// Run as `test_desktop --instance-check` (under the user whose guard is
// tried): sets up the guard in this user's instance folder as a first start
// would, checks that a second claim finds it taken and that a launch is handed
// over, prints the folder and exits 0; 1 with the reason otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/single_instance.h"

namespace qv::test {

int instance_check_main() {
  try {
    const std::filesystem::path dir = instance_dir();
    InstanceClaim first = InstanceClaim::claim(dir);
    InstanceClaim second = InstanceClaim::claim(dir);
    if (!first.listener || second.listener) {
      std::fprintf(stderr, "the guard did not hold: first %d, second %d\n", first.listener != nullptr,
                   second.listener != nullptr);
      return 1;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SecondLaunch> received;
    first.listener->start([&](SecondLaunch launch) {
      std::lock_guard lock(mutex);
      received = std::move(launch);
      changed.notify_all();
    });
    if (const auto failure = hand_over_launch(second.socket_path, SecondLaunch{{"prog", "a"}, "/"})) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 1;
    }
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.has_value(); })) {
      std::fprintf(stderr, "the launch never arrived\n");
      return 1;
    }
    std::printf("%s\n", dir.c_str());
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}

int instance_client_main(int argc, char** argv) {
  if (argc < 3) return 2;
  const SecondLaunch launch{std::vector<std::string>(argv + 3, argv + argc), std::string(1, '/')};
  if (const auto failure = hand_over_launch(argv[2], launch)) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  return 0;
}

// Runs before the test framework when the process is started as the client.
namespace {
struct ClientMode {
  ClientMode() {
    std::FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
    if (!cmdline) return;
    std::vector<std::string> args;
    std::string current;
    int c;
    while ((c = std::fgetc(cmdline)) != EOF) {
      if (c == 0) {
        args.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(c));
      }
    }
    std::fclose(cmdline);
    if (args.size() >= 2 && args[1] == "--instance-check") std::exit(instance_check_main());
    if (args.size() < 2 || args[1] != "--instance-client") return;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    std::exit(instance_client_main(static_cast<int>(argv.size()), argv.data()));
  }
};
const ClientMode client_mode;
}  // namespace

}  // namespace qv::test
