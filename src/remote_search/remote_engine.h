// What the remote find-in-files, the remote file list and the remote replace
// share about a folder on an SSH server: the engine codes and the probe that
// picks one, the process-wide memory of that choice, the rules that keep
// remote paths inside the folder the user opened, and the verdict on a
// finished engine command.
//
// Every value that goes into a remote shell line goes through
// text::shell_quote; nothing here runs a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "runtime/owner_keys.h"
#include "runtime/sync.h"
#include "runtime/waits.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"

namespace qv {

// How a remote folder is searched or listed. The byte values are stable: the
// output collector reads them as its line format for codes 0 to 2.
enum class RemoteSearchEngine : std::uint8_t {
  Ripgrep = 0,
  GitGrep = 1,
  FindGrep = 2,
  Sftp = 3,
};

// The label the "started" event carries in `engine`.
std::string_view remote_search_engine_label(RemoteSearchEngine engine);

// Shell fragment that leaves the rg to use in $quorvalent_rg: the one on the
// non-interactive PATH, else the user's ~/.cargo/bin/rg (home taken from the
// password database, not from the environment), else the first executable of
// the fixed places. Its own exit status tells whether one was found. Later
// words of the same line run it as "$quorvalent_rg".
inline constexpr std::string_view kRemoteRgProbeScript =
    "quorvalent_rg=$(command -v rg 2>/dev/null || true); if [ -z \"$quorvalent_rg\" ]; then "
    "quorvalent_user_home=$(getent passwd \"$(id -u)\" 2>/dev/null | cut -d: -f6); for quorvalent_candidate in "
    "\"$quorvalent_user_home/.cargo/bin/rg\" /usr/local/bin/rg /usr/bin/rg /opt/homebrew/bin/rg "
    "/opt/local/bin/rg; do if [ -n \"$quorvalent_candidate\" ] && [ -x \"$quorvalent_candidate\" ]; then "
    "quorvalent_rg=$quorvalent_candidate; break; fi; done; fi; [ -n \"$quorvalent_rg\" ]";

// Time allowed to the probe line.
inline constexpr NamedWait kRemoteEngineProbeLimit{"remote_search.engine_probe", std::chrono::seconds(12)};

// The one shell line that prints "rg", "posix", "git" or "sftp" for the
// folder `root` (quoted here); a folder that cannot be entered prints nothing.
std::string build_remote_engine_probe_line(std::string_view root);

// The engine the probe's standard output names (white space around it
// ignored); anything else, empty output included, is Sftp.
RemoteSearchEngine remote_engine_from_probe_output(std::string_view stdout_text);

// ---- engine memory -------------------------------------------------------

// A remote place an engine was chosen for: the window's profile, the session
// and the folder.
struct RemoteEngineKey {
  WindowProfileKey scope;
  std::string session_id;
  std::string root;
  friend bool operator==(const RemoteEngineKey&, const RemoteEngineKey&) = default;
};

struct RemoteEngineKeyHash {
  std::size_t operator()(const RemoteEngineKey& key) const noexcept;
};

// Engine choices per remote place, one table per application. An entry
// counts while fewer than 301 whole seconds have passed since it was stored
// (or when the clock now reads earlier than the stored instant); stale entries
// stay until replaced. A poisoned lock makes lookups miss and stores do
// nothing.
class RemoteEngineCache {
 public:
  using Clock = std::chrono::system_clock;

  RemoteEngineCache();

  std::optional<RemoteSearchEngine> lookup(const RemoteEngineKey& key, Clock::time_point now);
  void store(const RemoteEngineKey& key, RemoteSearchEngine engine, Clock::time_point at);

 private:
  struct Entry {
    RemoteSearchEngine engine = RemoteSearchEngine::Sftp;
    Clock::time_point stored_at;
  };
  Guarded<std::unordered_map<RemoteEngineKey, Entry, RemoteEngineKeyHash>> entries_;
};

// The cache, keyed by the three parts, at the current time.
std::optional<RemoteSearchEngine> cached_remote_engine(RemoteEngineCache& cache, const WindowProfileKey& scope,
                                                       std::string_view session_id, std::string_view root);
void remember_remote_engine(RemoteEngineCache& cache, const WindowProfileKey& scope, std::string_view session_id,
                            std::string_view root, RemoteSearchEngine engine);

// ---- remote paths --------------------------------------------------------

// Throws the validation AppError "A raiz remota precisa ser um caminho
// absoluto valido." unless the path is absolute, has no NUL and no "." or
// ".." segment (empty segments are fine).
void validate_remote_root(std::string_view path);

// Runs of "/" collapse, trailing "/" go (except for "/" itself). "." and ".."
// segments are kept. A backslash is part of a name on the server, never a
// separator: turned into "/", it would name another file.
std::string normalize_remote_path(std::string_view path);

// The full path of an engine-reported path under `root`, or nothing when the
// root is invalid or the path is absolute, holds a NUL, or has a "." or ".."
// segment. The path part itself is not normalised.
std::optional<std::string> normalize_remote_result_path(std::string_view root, std::string_view path);

// The root-relative form of an absolute path inside `root` ("" for the root
// itself). Throws the validation AppError of validate_remote_root, or
// "Resultado fora da raiz remota autorizada." for a path outside it.
std::string relative_to_remote_root(std::string_view root, std::string_view path);

// A file-list entry (size 0, source remote) from one name of a remote listing
// (its separator already removed; leading "./" go), or nothing when the path
// is refused.
std::optional<WorkspaceFileEntry> remote_file_entry_from_line(std::string_view root, std::string_view line);

// Whether the whole relative path matches the glob ("*" crosses "/", case
// sensitive). A pattern that does not compile matches nothing.
bool glob_matches_path(std::string_view pattern, std::string_view relative_path);

// ---- verdict on a finished engine command --------------------------------

enum class RemoteEngineOutcome : std::uint8_t {
  Completed = 0,
  NoMatch = 1,
  Partial = 2,
  Failed = 3,
};

// Only fixed texts: the engine's own standard error never gets here.
struct RemoteEngineVerdict {
  RemoteEngineOutcome outcome = RemoteEngineOutcome::Completed;
  std::optional<WorkspaceSearchErrorCategory> error_category;
  std::optional<std::string> message;
  std::optional<std::string> diagnostic;

  friend bool operator==(const RemoteEngineVerdict&, const RemoteEngineVerdict&) = default;
};

// `exit_status` is absent when the server sent none; `failure_flag` marks a
// run cut short (output dropped, result limit reached).
RemoteEngineVerdict classify_remote_engine_failure(std::optional<std::int64_t> exit_status,
                                                   std::string_view stderr_text, std::uint64_t results,
                                                   bool failure_flag);

// search_error_category(const AppError&) and search_error_diagnostic come
// from workspace_search/events.h, included above.

}  // namespace qv
