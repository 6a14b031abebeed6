// tervanel-osmeki: the application process.
#include <csignal>
#include <cstdio>
#include <thread>

#include "app/application.h"
#include "app/desktop_app.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"

int main(int argc, char** argv) {
  qv::configure_allocator();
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

  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    qv::main_thread().quit();
  }).detach();
  return qv::run_desktop_application(args);
}
