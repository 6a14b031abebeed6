// The whole application on the fake host with local fixture repositories
// that the user authorised and trusted: git commands go through the
// dispatcher with real trust decisions and the real git.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "../terminals/app_fixture.h"
#include "errors/app_error.h"
#include "git_fixture.h"
#include "support/proc_files.h"

namespace qv::test {

namespace fs = std::filesystem;

// The refusal of a command whose confirmed repository state moved on.
inline constexpr std::string_view kGitStateChanged =
    "O estado do Git mudou desde a confirmação. Revise e tente novamente.";

class GitCommandsFixture : public AppFixture {
 protected:
  // Authorises and trusts the folder; its canonical path.
  fs::path open_folder(const fs::path& dir) {
    ok("local_authorize_root", Json{{"root", dir.string()}});
    const fs::path canonical = fs::canonical(dir);
    workspace_ids_[canonical.string()] = trust_local(canonical);
    return canonical;
  }

  static Json local(const fs::path& dir) { return Json{{"kind", "local"}, {"root", dir.string()}}; }

  // The confirmed state as the UI takes it from a status snapshot.
  Json expectation(const Json& target) {
    const Json status = ok("git_status", Json{{"target", target}});
    return Json{{"root", status["root"]},           {"branch", status["branch"]}, {"head", status["head"]},
                {"upstream", status["upstream"]},   {"remoteName", nullptr},      {"remoteIdentity", nullptr}};
  }

  // A change command with the current state confirmed.
  CallAnswer change(const std::string& command, const Json& target, Json args) {
    args["target"] = target;
    args["expectedState"] = expectation(target);
    return call(command, std::move(args));
  }

  static Json error_json(const AppError& error) { return to_json(error); }

  // The git fixture's view of a repository, to compare before and after.
  static std::string repository_state(const fs::path& dir) {
    return read_file(dir / ".git" / "config") + "\n--\n" + fixture_git(dir, {"for-each-ref"}) + "\n--\n" +
           fixture_git(dir, {"ls-files", "--stage"}) + "\n--\n" + fixture_git(dir, {"symbolic-ref", "-q", "HEAD"});
  }

  static std::vector<std::string> staged(const fs::path& dir) {
    return lines(fixture_git(dir, {"diff", "--cached", "--name-only", "-z"}), '\0');
  }

  static std::vector<std::string> lines(const std::string& text, char separator = '\n') {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(separator, start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::map<std::string, std::string> workspace_ids_;
};

// A clean filter for "*.slow" files that announces itself in `started` and
// then holds git until `release` exists.
inline void add_slow_filter(FixtureRepo& repo, const fs::path& started, const fs::path& release) {
  const fs::path script = repo.scratch() / "slow-filter.sh";
  write_file(script, "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                         "' ]; do sleep 0.01; done\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  repo.git({"config", "filter.slow.clean", script.string()});
  repo.write(".gitattributes", "*.slow filter=slow\n");
}

// Waits for a file some process is about to make.
inline bool appears(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv::test
