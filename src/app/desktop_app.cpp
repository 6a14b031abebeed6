#include "app/desktop_app.h"

#include <sys/file.h>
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
#include "desktop/single_instance.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"
#include "shell/dispatcher.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The browser's profile: the program's own folder in the cache, unless it is
// in use (another instance with single instance switched off) or the program
// runs as root, where a fresh folder is used and removed at the end.
class BrowserProfile {
 public:
  explicit BrowserProfile(const fs::path& cache_dir) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (::geteuid() != 0) {
      const fs::path lock_path = cache_dir / "chromium-profile.lock";
      lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        path_ = cache_dir / "chromium-profile";
        fs::create_directories(path_, ec);
        return;
      }
    }
    std::string pattern = (cache_dir / "chromium-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
      fresh_ = true;
    } else {
      path_ = cache_dir / "chromium-profile";
    }
  }
  ~BrowserProfile() {
    if (fresh_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool fresh_ = false;
  int lock_fd_ = -1;
};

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
    // would write every store under the first.
    if (const auto data_dir = platform::data_dir()) {
      try {
        data_lock = lock_data_folder(*data_dir);
        if (!data_lock) {
          std::fprintf(stderr, "quorvalent: outra instância do Quorvalent já usa a pasta de dados %s\n",
                       data_dir->c_str());
          return 1;
        }
      } catch (const std::exception& failure) {
        log::warn(log::kHost, "pasta de dados não travada", {{"error", failure.what()}});
      }
    }
  }

  std::shared_ptr<const context::ApplicationContext> context = context::build_startup_context();

  const auto cache_dir = platform::cache_dir();
  if (!cache_dir) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: pasta de cache desconhecida (defina HOME)\n");
    return 1;
  }
  BrowserProfile profile(*cache_dir);
  ChromiumHost host(context, {.profile_dir = profile.path(),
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
    // Made for the user alone before the log folder inside it; a failure
    // here is the stores' to report.
    (void)platform::prepare_data_dir(*data_dir);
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
