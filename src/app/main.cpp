// tervanel-osmeki: the application process.
#include <csignal>
#include <cstdio>
#include <thread>

#include "app/application.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);

  // Signals end the event loop; they are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (const auto data_dir = qv::platform::data_dir()) {
    qv::log::configure({.level = qv::log::Level::Info,
                        .console = qv::log::Console::Stdout,
                        .log_dir = qv::platform::log_dir(*data_dir)});
  }

  qv::FakeHost host;
  const auto app = qv::make_application(host);
  host.open_window(std::string(qv::kMainWindowLabel));
  if (!qv::start_application(
          *app, {.startup_path = qv::find_startup_open_path(args), .reset_colors = qv::has_reset_colors_flag(args)})) {
    return 1;
  }

  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    qv::main_thread().quit();
  }).detach();
  qv::main_thread().run();
  return 0;
}
