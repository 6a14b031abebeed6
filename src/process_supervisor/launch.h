// The checks a supervised process's command (program, arguments, and the
// folder its place runs it in) must pass before anything starts, and the
// environment a local child gets.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "place/process.h"

namespace qv {

inline constexpr std::size_t kMaxExecutableBytes = 512;
inline constexpr std::size_t kMaxCwdBytes = 4096;
inline constexpr std::size_t kMaxDevProcessArgs = 64;
inline constexpr std::size_t kMaxDevProcessArgBytes = 8192;

// The only variables a local child inherits from the application. TMPDIR is
// this system's name for the user's temporary folder (TEMP and TMP are
// Windows's): programs that read only it (gopls, the Go tools) would
// otherwise put their temporary files in /tmp whatever the user chose.
inline constexpr std::array<std::string_view, 23> kDevProcessEnvAllowlist{
    "ALLUSERSPROFILE", "APPDATA",    "COMSPEC",      "HOME",        "HOMEDRIVE",            "HOMEPATH",
    "LANG",            "LOCALAPPDATA", "NUMBER_OF_PROCESSORS", "OS", "PATH",                 "PATHEXT",
    "PROGRAMDATA",     "PROGRAMFILES", "PROGRAMFILES(X86)",    "PSMODULEPATH", "SYSTEMDRIVE", "SYSTEMROOT",
    "TEMP",            "TMP",        "TMPDIR",       "USERPROFILE",  "WINDIR"};

// Throws the validation error of the first failing check; `cwd` is the
// folder the command runs in.
void validate_dev_process_command(const PlaceCommand& command, const std::string& cwd);

// The allow-listed variables of `environment` (names compared without ASCII
// case, kept in their own case).
std::map<std::string, std::string> filter_dev_process_env(const std::map<std::string, std::string>& environment);
// This process's environment.
std::map<std::string, std::string> current_environment();

}  // namespace qv
