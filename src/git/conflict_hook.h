// The managed pre-commit hook: a small shell script that refuses commits made
// outside the application while git lists unmerged files or the staged
// changes hold a leftover conflict marker. It is only ever written where no
// hook of someone else is, inside the repository, on this machine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitHookInstallResult {
  bool installed = true;
  std::string path;
  std::string message;
};

inline constexpr std::string_view kManagedHookBegin = "# >>> Quorvalent conflict guard >>>";
inline constexpr std::string_view kManagedHookEnd = "# <<< Quorvalent conflict guard <<<";

// The whole text of a new managed hook.
std::string managed_pre_commit_hook_text();

// Installs the hook where git would run it (core.hooksPath honoured), unless
// a hook is there already. Local repositories only.
GitHookInstallResult install_git_conflict_hook(const GitContext& git, const Place& repository_target);

// Refuses a hook path that resolves (links and ".." followed) outside the
// repository root.
void check_hooks_path_inside_repository(const std::filesystem::path& root, const std::filesystem::path& hook);

// Writes the managed hook at `hook` unless a managed one is there already;
// refuses a foreign hook, a non-UTF-8 one and anything but a regular file.
// The new file is executable, created exclusively beside the hook and
// renamed into place, so git sees either no hook or the whole of it.
void write_managed_pre_commit_hook(const std::filesystem::path& hook);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitHookInstallResult> : qv::json::Declared<qv::GitHookInstallResult> {};
QV_JSON_DECLARED(qv::GitHookInstallResult)
