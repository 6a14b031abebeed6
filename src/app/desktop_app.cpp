#include "app/desktop_app.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/application.h"
#include "chromium_host/chromium_host.h"
#include "commands/app/navigation_guard.h"
#include "commands/app/window_commands.h"
#include "context/context_thread.h"
#include "credentials/credential_store.h"
#include "desktop/browser_profile.h"
#include "desktop/single_instance.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"
#include "runtime/own_folder.h"
#include "shell/dispatcher.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

WindowSpec main_window_spec(const context::ApplicationContext& context) {
  const context::WindowConfig config = context.configuration.app.windows.empty()
                                           ? context::main_window_config()
                                           : context.configuration.app.windows.front();
  WindowSpec spec;
  spec.label = config.label;
  spec.title = config.title.value_or(std::string(context::kProductName));
  spec.url = config.url;
  spec.width = config.width;
  spec.height = config.height;
  spec.min_width = config.min_width;
  spec.min_height = config.min_height;
  spec.center = config.center;
  spec.devtools = config.devtools.value_or(false);
  return spec;
}

std::string current_dir() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int run_desktop_application(const std::vector<std::string>& args, const DesktopRunOptions& options) {
  std::unique_ptr<InstanceListener> listener;
  std::optional<UniqueFd> data_lock;
  if (single_instance_enabled()) {
    try {
      InstanceClaim claim = InstanceClaim::claim(instance_dir());
      if (!claim.listener) {
        const std::string cwd = current_dir();
        if (const auto failure = hand_over_launch(claim.socket_path, {absolute_launch_args(args, cwd), cwd})) {
          std::fprintf(stderr, "quorvalent: %s\n", failure->c_str());
          return 1;
        }
        return 0;
      }
      listener = std::move(claim.listener);
    } catch (const std::exception& failure) {
      log::warn(log::kHost, "instância única indisponível", {{"error", failure.what()}});
    }
    // Without a working guard, or beside an instance that reached another
    // one, the data folder still admits a single application: a second one
    // would write every store under the first. A start that cannot take its
    // lock ends: it never runs unlocked.
    if (const auto data_dir = platform::data_dir()) {
      DataFolderClaim claim = claim_data_folder(*data_dir);
      if (!claim.lock) {
        std::fprintf(stderr, "quorvalent: %s\n", claim.refusal.c_str());
        return 1;
      }
      data_lock = std::move(claim.lock);
    }
  }

  std::shared_ptr<const context::ApplicationContext> context = context::build_startup_context();

  const auto cache_dir = platform::cache_dir();
  if (!cache_dir) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: pasta de cache desconhecida (defina HOME)\n");
    return 1;
  }
  // The browser's profile and the tray's icon live here: a cache folder that
  // is not the user's own ends the start before anything is written there.
  const OwnFolder cache = prepare_own_folder(*cache_dir);
  if (!cache) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", cache.failure.c_str());
    return 1;
  }
  std::optional<BrowserProfile> profile;
  try {
    profile.emplace(cache.fd.get(), *cache_dir, ::geteuid() == 0);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", failure.what());
    return 1;
  }
  ChromiumHost host(context, {.profile_dir = profile->path(),
                              .cache_dir = *cache_dir,
                              .headless = !devtools::display_available(),
                              .as_root = ::geteuid() == 0,
                              .program = std::nullopt,
                              .page_hook_script = options.page_hook_script});
  const auto app = make_application(host);
  bool restart = false;
  host.set_invoke_handler([&app = *app](const std::string& command, Json args,
                                        std::vector<json::DuplicateKey> duplicates, const std::string& label,
                                        ChromiumHost::Resolve resolve) {
    return dispatch_invoke(app, Invocation{command, std::move(args), label, std::move(duplicates)},
                           std::move(resolve));
  });
  host.set_navigation_handler(
      [&app = *app](const std::string& label, const std::string& url) { return guard_navigation(app, label, url); });
  host.set_finished_handler([] { main_thread().quit(); });
  host.set_restart_handler([&restart] {
    restart = true;
    main_thread().quit();
  });

  try {
    host.start();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", failure.what());
    return 1;
  }
  if (const auto failure = host.create_window(main_window_spec(*context))) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", failure->c_str());
    return 1;
  }
  // The application keeps its secrets in the desktop's Secret Service.
  if (!start_application(*app, {.startup_path = find_startup_open_path(args),
                                .reset_colors = has_reset_colors_flag(args),
                                .credentials = make_secret_service_credential_store})) {
    return 1;
  }
  if (listener) {
    listener->start([&app = *app](SecondLaunch launch) {
      run_on_main([&app, launch = std::move(launch)] { open_cli_requested_window(app, launch.args, launch.cwd); });
    });
  }

  main_thread().run();
  listener.reset();
  host.shutdown();
  end_application(*app);
  if (restart) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "erro ao reiniciar o Quorvalent\n");
    return 1;
  }
  return 0;
}

int desktop_main(int argc, char** argv, const DesktopRunOptions& options) {
  configure_allocator();
  const std::vector<std::string> args(argv, argv + argc);

  // Signals end the event loop; they are taken by a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (const auto data_dir = platform::data_dir()) {
    // Made for the user alone before the log folder inside it; one that is
    // not the user's own ends the start before anything is written there.
    if (const OwnFolder folder = prepare_own_folder(*data_dir); !folder) {
      std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", folder.failure.c_str());
      return 1;
    }
    log::configure({.level = log::Level::Info, .console = log::Console::Stdout, .log_dir = platform::log_dir(*data_dir)});
  }

  start_detached_thread("signals", [signals] {
    int received = 0;
    sigwait(&signals, &received);
    main_thread().quit();
  });
  return run_desktop_application(args, options);
}

}  // namespace qv
