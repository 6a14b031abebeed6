// The whole application on the fake host, with the agent's tools run the way
// the dispatcher runs them: run_codex_tool on the application's handles,
// with "_ownerLabel" naming the calling window.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "codex/codex_manager.h"
#include "workbench_tools.h"
#include "db_app_fixture.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "runtime/cancellation.h"
#include "state/app_state.h"

namespace qv::test {

class ToolsFixture : public DbAppFixture {
 protected:
  // The application's state, whose handles the tools work on.
  const AppState& handles() { return *app_->state; }

  // The tool's value; throws the tool's AppError.
  Json run(const std::string& name, Json arguments, const std::string& window = "main",
           const CancellationToken& cancel = CancellationToken()) {
    arguments["_ownerLabel"] = window;
    const bool remote_file_tool = name.starts_with("remote_") && name != "remote_exec";
    if (remote_file_tool && !remote_root_.empty() && !arguments.contains("_workspaceRoot")) {
      arguments["_workspaceRoot"] = remote_root_;
    }
    return run_codex_tool(handles(), name, arguments, cancel);
  }

  // The tool's AppError (a test failure when it succeeded).
  AppError failure(const std::string& name, Json arguments, const std::string& window = "main") {
    try {
      const Json value = run(name, std::move(arguments), window);
      ADD_FAILURE() << name << " succeeded: " << value.dump();
    } catch (const AppError& error) {
      return error;
    }
    return AppError(AppErrorKind::Internal, "");
  }

  // The trusted SSH root that the dispatcher hands the remote file tools, when set.
  std::string remote_root_;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the path (and everything under it) to the user, as if that user had
// made it over SFTP.
inline void give_to(const std::filesystem::path& path, const std::string& user) {
  const passwd* account = ::getpwnam(user.c_str());
  if (!account) return;
  const auto chown_one = [&](const std::filesystem::path& one) {
    (void)::lchown(one.c_str(), account->pw_uid, account->pw_gid);
  };
  chown_one(path);
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) chown_one(entry.path());
  }
}

}  // namespace qv::test
