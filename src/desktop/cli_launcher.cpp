#include "desktop/cli_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/executable.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "text/utf8.h"

extern "C" {
extern const char qv_launcher_image_start[];
extern const char* const qv_launcher_image_end_pointer;
}

namespace qv {
namespace {

namespace fs = std::filesystem;

// Whether the file at `path` holds exactly `image` (false for anything that
// cannot be read, a folder in the file's place included). Runs at every
// start, so it reads in large pieces and stops soon after the image's length.
bool holds_exactly(const fs::path& path, std::string_view image) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string bytes;
  if (read_whole_fd(fd.get(), bytes, image.size(), image.size()) != 0) return false;
  return bytes == image;
}

// errno of the failed step, or 0.
int write_executable(const fs::path& target, std::string_view image) {
  fs::path temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid());
  // A leftover of an earlier start of this process id goes first.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return errno;
  WorkingFile file;
  if (const int error = file.create(temporary.string()); error != 0) return error;
  file.set_final_mode(0755);
  if (const int error = write_all_fd(file.fd(), image); error != 0) return error;
  return file.place(target.string(), WorkingFile::Flush::ToDisk);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Our link: a symbolic link whose target is the launcher file.
bool is_our_link(const fs::path& link, const fs::path& launcher) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  return target == launcher;
}

// A launcher beside an application of ours, or one that is gone (the
// installation was moved or removed).
bool earlier_installation(const fs::path& target) {
  if (target.filename() != kLauncherFileName) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return true;
  return fs::exists(target.parent_path() / "tervanel-osmeki", ec);
}

std::string trailing_slashes_removed(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> path_entries(std::string_view variable) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t colon = variable.find(':');
    std::string entry(variable.substr(0, colon));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (colon == std::string_view::npos) break;
    variable.remove_prefix(colon + 1);
  }
  return entries;
}

}  // namespace

std::string_view launcher_image() {
  return std::string_view(qv_launcher_image_start,
                          static_cast<std::size_t>(qv_launcher_image_end_pointer - qv_launcher_image_start));
}

CliLocations current_cli_locations() {
  const fs::path executable = current_executable();
  if (!executable.has_parent_path()) throw internal_error("não foi possível localizar a pasta de instalação");
  const auto home = platform::home_dir();
  if (!home) throw internal_error("não foi possível localizar a pasta pessoal do usuário");
  CliLocations where{executable.parent_path(), *home / ".local" / "bin", std::nullopt};
  if (const char* path = std::getenv("PATH")) where.path_variable = std::string(path);
  return where;
}

void refresh_cli_launcher_in(const fs::path& install_dir, std::string_view image) {
  const fs::path launcher = install_dir / kLauncherFileName;
  if (holds_exactly(launcher, image)) return;
  if (const int failure = write_executable(launcher, image); failure != 0) {
    log::warn(log::kLib, "não foi possível gravar o launcher quorvalent",
              {{"error", io_error_from_errno(failure).text}, {"path", launcher.string()}});
  }
}

void refresh_cli_launcher() {
  fs::path install_dir;
  try {
    const fs::path executable = current_executable();
    if (!executable.has_parent_path()) throw internal_error("não foi possível localizar a pasta de instalação");
    install_dir = executable.parent_path();
  } catch (const AppError& error) {
    log::warn(log::kLib, "não foi possível localizar a pasta para o launcher quorvalent", {{"error", error.message}});
    return;
  }
  refresh_cli_launcher_in(install_dir, launcher_image());
}

CliCommandStatus cli_command_status(const CliLocations& where) {
  const fs::path launcher = where.install_dir / kLauncherFileName;
  const fs::path link = where.bin_dir / kLauncherFileName;
  CliCommandStatus status;
  status.installed = is_our_link(link, launcher);
  status.launcher_path = text::utf8_lossy(launcher.string());
  struct stat info;
  status.launcher_exists = ::stat(launcher.c_str(), &info) == 0;
  if (where.path_variable && text::is_valid_utf8(*where.path_variable)) {
    const std::string bin_dir = trailing_slashes_removed(where.bin_dir.string());
    for (const std::string& entry : path_entries(*where.path_variable)) {
      // Our own link resolves to the launcher and is skipped below; another
      // program under that name in the bin folder is a conflict like any.
      if (trailing_slashes_removed(entry) == bin_dir) status.bin_dir_on_path = true;
      const fs::path candidate = fs::path(entry) / kLauncherFileName;
      if (same_file(candidate, launcher)) continue;
      if (!status.conflicting_path && ::stat(candidate.c_str(), &info) == 0) {
        status.conflicting_path = text::utf8_lossy(candidate.string());
      }
    }
  }
  return status;
}

CliCommandStatus install_cli_command(const CliLocations& where) {
  const fs::path launcher = where.install_dir / kLauncherFileName;
  struct stat info;
  if (::stat(launcher.c_str(), &info) != 0) {
    throw validation_error("quorvalent não foi encontrado nesta instalação. Reinstale o Quorvalent.");
  }
  const fs::path link = where.bin_dir / kLauncherFileName;
  if (!is_our_link(link, launcher)) {
    std::error_code ec;
    const fs::file_status existing = fs::symlink_status(link, ec);
    if (fs::exists(existing) || fs::is_symlink(existing)) {
      // Only the link of an earlier installation is replaced; a program or
      // link of the user's own never is.
      if (!fs::is_symlink(existing) || !earlier_installation(fs::read_symlink(link, ec))) {
        throw validation_error("Já existe outro programa quorvalent em ~/.local/bin. Remova-o e tente novamente.");
      }
    }
    fs::create_directories(where.bin_dir, ec);
    if (ec) throw app_error_from_io(ec);
    // A link of an earlier installation is replaced in one step.
    fs::path temporary = link;
    temporary += ".tmp-" + std::to_string(::getpid());
    fs::remove(temporary, ec);
    fs::create_symlink(launcher, temporary, ec);
    if (ec) throw app_error_from_io(ec);
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      const int failure = errno;
      fs::remove(temporary, ec);
      throw app_error_from_io(io_error_from_errno(failure));
    }
  }
  return cli_command_status(where);
}

CliCommandStatus uninstall_cli_command(const CliLocations& where) {
  const fs::path launcher = where.install_dir / kLauncherFileName;
  const fs::path link = where.bin_dir / kLauncherFileName;
  if (is_our_link(link, launcher) && ::unlink(link.c_str()) != 0 && errno != ENOENT) {
    throw app_error_from_io(io_error_from_errno(errno));
  }
  return cli_command_status(where);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::CliCommandStatus> {
  using Form = Record<qv::CliCommandStatus, JsonForm>;
  static constexpr std::string_view name = "CliCommandStatus";
  static constexpr auto fields = std::tuple{
      Field{"installed", &CliCommandStatus::installed},
      Field{"launcherPath", &CliCommandStatus::launcher_path},
      Field{"launcherExists", &CliCommandStatus::launcher_exists},
      Field{"conflictingPath", &CliCommandStatus::conflicting_path},
      Field{"binDirOnPath", &CliCommandStatus::bin_dir_on_path},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::CliCommandStatus)

}  // namespace qv::json
