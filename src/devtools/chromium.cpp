#include "devtools/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "runtime/named_thread.h"
#include "runtime/own_folder.h"
#include "runtime/deadline.h"
#include "text/digest.h"

namespace qv::devtools {
namespace {

constexpr const char* kDebianBinary = "/usr/lib/chromium/chromium";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

struct PipePair {
  int read_end = -1;
  int write_end = -1;
  ~PipePair() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

void make_pipe(PipePair& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw std::runtime_error("não foi possível criar o canal com o Chromium");
  pipe.read_end = fds[0];
  pipe.write_end = fds[1];
}

// The socket Chromium makes in its temporary folder:
// "<folder>/org.chromium.Chromium.XXXXXX/SingletonSocket".
constexpr std::string_view kSingletonSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

bool fits_singleton_socket(const std::filesystem::path& folder) {
  return folder.native().size() + kSingletonSocketTail.size() < sizeof(sockaddr_un::sun_path);
}

// Makes `folder` anew, empty, for this user alone; false when that fails.
bool make_fresh_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!ec) std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) {
    log::warn(log::kDevtools, "pasta temporária do Chromium não criada", {{"path", folder.string()}, {"error", ec.message()}});
  }
  return !ec;
}

// The application's folder in the user's runtime folder, made for this user
// alone; none when there is no runtime folder or the folder found there is
// not this user's own.
std::optional<std::filesystem::path> own_runtime_folder() {
  const auto folder = platform::runtime_dir();
  if (!folder || !prepare_own_folder(*folder, MissingParents::Refuse)) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> browser_temp_dir(const std::filesystem::path& user_data_dir,
                                                      const std::optional<std::filesystem::path>& runtime_folder) {
  std::error_code ec;
  const std::filesystem::path profile = std::filesystem::absolute(user_data_dir, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::path folder = profile / "tmp"; fits_singleton_socket(folder)) return folder;
  if (!runtime_folder) return std::nullopt;
  // Named after the profile, so that the next start with it finds what this
  // one left.
  std::filesystem::path folder = *runtime_folder / ("chromium-" + text::sha256_hex(profile.native()).substr(0, 12));
  if (!fits_singleton_socket(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> find_chromium() {
  if (executable(kDebianBinary)) return std::string(kDebianBinary);
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view entries(path);
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty()) continue;
    std::string candidate = std::string(entry) + "/chromium";
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::vector<std::string> chromium_arguments(const LaunchOptions& options) {
  std::vector<std::string> args{
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      // The profile is the program's own: nothing of it goes to the keyring.
      "--password-store=basic",
  };
  args.push_back(options.app_url ? "--app=" + *options.app_url : std::string("--no-startup-window"));
  if (options.window_class) args.push_back("--class=" + *options.window_class);
  if (options.headless) args.push_back("--headless=new");
  if (options.as_root) {
    args.push_back("--no-sandbox");
    args.push_back("--disable-gpu");
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

BrowserProcess::BrowserProcess(Process process, std::unique_ptr<Connection> connection,
                               std::optional<std::filesystem::path> temp_dir)
    : process_(std::move(process)), connection_(std::move(connection)), temp_dir_(std::move(temp_dir)) {}

std::unique_ptr<BrowserProcess> BrowserProcess::launch(const LaunchOptions& options, EventHandler on_event,
                                                       std::function<void()> on_closed,
                                                       InlineEventHandler on_inline_event) {
  const std::optional<std::string> program = options.program ? options.program : find_chromium();
  if (!program) throw std::runtime_error("Chromium não encontrado; instale o pacote chromium");

  // commands: we write, the browser reads on its fd 3; answers: it writes on
  // its fd 4, we read.
  PipePair commands, answers;
  make_pipe(commands);
  make_pipe(answers);

  ProcessSpec spec;
  spec.program = *program;
  spec.args = chromium_arguments(options);
  spec.merge_stderr = true;
  // The crash reporter keeps its reports under the browser's default
  // configuration folder (~/.config/chromium/Crash Reports), whatever the
  // profile folder; --crash-dumps-dir does not move it. The variable that
  // names that folder points it into the profile, so that nothing of the
  // browser lands among the user's own browser's files.
  std::error_code ec;
  const std::filesystem::path profile = std::filesystem::absolute(options.user_data_dir, ec);
  spec.extra_env["CHROME_CONFIG_HOME"] = (ec ? options.user_data_dir : profile).string();
  // What a browser killed earlier left in its temporary folder goes now.
  std::optional<std::filesystem::path> temp_dir = browser_temp_dir(options.user_data_dir, std::nullopt);
  if (!temp_dir) temp_dir = browser_temp_dir(options.user_data_dir, own_runtime_folder());
  if (temp_dir && !make_fresh_folder(*temp_dir)) temp_dir.reset();
  if (temp_dir) spec.extra_env["TMPDIR"] = temp_dir->string();
  spec.inherit_fds = {{commands.read_end, 3}, {answers.write_end, 4}};
  SpawnResult<Process> started = Process::spawn(spec);
  if (!started) {
    throw std::runtime_error(fmt::format("não foi possível iniciar o Chromium: {}", started.error().io.text));
  }
  ::close(commands.read_end);
  commands.read_end = -1;
  ::close(answers.write_end);
  answers.write_end = -1;

  auto connection = std::make_unique<Connection>(commands.write_end, answers.read_end);
  commands.write_end = -1;
  answers.read_end = -1;
  connection->set_event_handler(std::move(on_event));
  connection->set_inline_event_handler(std::move(on_inline_event));
  connection->set_closed_handler(std::move(on_closed));

  std::unique_ptr<BrowserProcess> browser(new BrowserProcess(std::move(started).value(), std::move(connection), std::move(temp_dir)));
  // The browser's own messages go to the debug log; the pipe must never fill.
  // The reader owns a copy of the descriptor and ends by itself at
  // end-of-file, even when a stray child of the browser keeps the pipe open.
  const int output_fd = ::fcntl(browser->process_.stdout_fd(), F_DUPFD_CLOEXEC, 3);
  if (output_fd >= 0) start_detached_thread("chromium-log", [output_fd] {
    std::string pending;
    char chunk[8192];
    for (;;) {
      const ssize_t n = read_retrying(output_fd, chunk, sizeof chunk);
      if (n <= 0) break;
      if (!log::enabled(log::Level::Debug)) continue;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        log::debug(log::kDevtools, "chromium", {{"line", pending.substr(0, newline)}});
        pending.erase(0, newline + 1);
      }
    }
    ::close(output_fd);
  });
  browser->connection_->start();
  return browser;
}

void BrowserProcess::close() {
  if (!connection_->closed()) {
    try {
      connection_->call("Browser.close", Json::object(), {}, kCloseGrace.get());
    } catch (const ProtocolError&) {
      // Gone already, or not answering: the kill below settles it.
    }
  }
  (void)process_.wait_until(deadline_after(kCloseGrace.get()));
}

BrowserProcess::~BrowserProcess() {
  connection_.reset();
  process_.kill_group(SIGKILL);
  process_.wait();
  if (temp_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(*temp_dir_, ec);
  }
}

}  // namespace qv::devtools
