// What a supervised process is (program, arguments, folder, and the SSH
// session it runs on, if any), the checks a description must pass before
// anything starts, the environment a local child gets, and the remote command
// line that runs it over SSH.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct DevProcessSpec {
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  // Absent: a local process.
  std::optional<std::string> ssh_session_id;
};

inline constexpr std::size_t kMaxExecutableBytes = 512;
inline constexpr std::size_t kMaxCwdBytes = 4096;
inline constexpr std::size_t kMaxDevProcessArgs = 64;
inline constexpr std::size_t kMaxDevProcessArgBytes = 8192;

// The only variables a local child inherits from the application.
inline constexpr std::array<std::string_view, 22> kDevProcessEnvAllowlist{
    "ALLUSERSPROFILE", "APPDATA",    "COMSPEC",      "HOME",        "HOMEDRIVE",            "HOMEPATH",
    "LANG",            "LOCALAPPDATA", "NUMBER_OF_PROCESSORS", "OS", "PATH",                 "PATHEXT",
    "PROGRAMDATA",     "PROGRAMFILES", "PROGRAMFILES(X86)",    "PSMODULEPATH", "SYSTEMDRIVE", "SYSTEMROOT",
    "TEMP",            "TMP",        "USERPROFILE",  "WINDIR"};

// Throws the validation error of the first failing check.
void validate_dev_process_spec(const DevProcessSpec& spec);

// The allow-listed variables of `environment` (names compared without ASCII
// case, kept in their own case).
std::map<std::string, std::string> filter_dev_process_env(const std::map<std::string, std::string>& environment);
// This process's environment.
std::map<std::string, std::string> current_environment();

// "cd -- 'cwd' && exec 'executable' 'arg'..." with every word quoted, and
// " 2>&1" when stderr is to be merged into stdout.
std::string build_ssh_exec_command(const DevProcessSpec& spec, bool merge_stderr);

}  // namespace qv
