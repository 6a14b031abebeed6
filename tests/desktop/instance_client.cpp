// Run as `test_desktop --instance-client SOCKET ARG...` (under another user):
// hands a launch to the instance listening on SOCKET and exits 0 when it was
// accepted, 1 with the reason otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/single_instance.h"

namespace qv::test {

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
    if (args.size() < 2 || args[1] != "--instance-client") return;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    std::exit(instance_client_main(static_cast<int>(argv.size()), argv.data()));
  }
};
const ClientMode client_mode;
}  // namespace

}  // namespace qv::test
