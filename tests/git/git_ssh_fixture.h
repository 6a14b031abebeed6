// The application with a live session of profile "perfil-1" in the window
// "main", and repositories in a folder of the test user's home on the test
// sshd: git commands with SSH targets run there through that session.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "git_fixture.h"
#include "performance/performance.h"

namespace qv::test {

namespace fs = std::filesystem;

class GitOverSsh : public WithSessionApp<SftpFolder> {
 protected:
  // Git as root on the test user's repositories.
  static std::string server_git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "safe.directory=*"});
    return fixture_git(dir, args);
  }

  // A repository in the test folder with one commit, handed to the test user.
  fs::path make_repo(const std::string& name) {
    const fs::path dir = fs::path(base_) / name;
    fs::create_directories(dir);
    fixture_git(dir, {"init", "-q"});
    write_file(dir / "a.txt", "one\ntwo\n");
    fixture_git(dir, {"add", "a.txt"});
    fixture_git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }

  // Whatever root made under the test folder belongs to the test user again.
  void hand_over() {
    ::lchown(base_.c_str(), owner_uid(), owner_gid());
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
      ::lchown(entry.path().c_str(), owner_uid(), owner_gid());
    }
  }

  Json target(const fs::path& dir) const {
    return Json{{"kind", "ssh"}, {"profileId", "perfil-1"}, {"path", dir.string()}};
  }

  void trust(const fs::path& dir) {
    ok("workspace_trust_grant",
       {{"descriptor", {{"kind", "ssh"}, {"sessionId", session_}, {"path", dir.string()}}}});
  }

  Answer change(const std::string& command, const Json& repo_target, Json args) {
    const Json status = ok("git_status", {{"target", repo_target}});
    args["target"] = repo_target;
    args["expectedState"] = {{"root", status["root"]}, {"branch", status["branch"]}, {"head", status["head"]},
                             {"upstream", status["upstream"]}};
    return call(command, std::move(args));
  }

  std::vector<std::string> staged(const fs::path& dir) {
    std::vector<std::string> out;
    const std::string text = server_git(dir, {"diff", "--cached", "--name-only", "-z"});
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\0', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::uint64_t span_count(std::string_view name) {
    for (const SpanStats& stats : this->app_->state->get<PerformanceRecorder>()->snapshot()) {
      if (stats.span == name) return stats.count;
    }
    return 0;
  }
};

}  // namespace qv::test
