// A test folder on the real sshd plus the whole application on the fake host,
// with the test's SSH connection registered as a session of the window
// "main" (profile "perfil-1"), so that listings run both through the
// functions and through the command surface.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "app/application.h"
#include "json/json.h"
#include "place/process.h"
#include "platform/fake_host.h"
#include "remote_files/listing.h"
#include "remote_search/remote_exec.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "text/shell_quote.h"

namespace qv::test {

class RemoteFilesFixture : public WithSessionApp<SftpFolder> {
 protected:
  SshSessionRegistry& registry() { return *app_->state->get<SshSessionRegistry>(); }
  WindowProfileKey scope_key() const { return WindowProfileKey{"main", "perfil-1"}; }

  // One line on the session of `key`; "sem sessão" when there is none.
  SshExecOutput run_line(const WindowProfileKey& key, const std::string& line, std::chrono::milliseconds limit,
                         CancellationToken cancel = {}) {
    RemoteExecRequest request{key, line, limit, std::move(cancel), {}};
    request.no_session_message = "sem sessão";
    return run_remote_search_command(registry(), request);
  }

  // Runs a shell line as the test user in the test folder.
  void remote(const std::string& line) {
    const SshExecOutput output =
        run_line(scope_key(), place_shell_line(base_, line), std::chrono::seconds(30));
    ASSERT_EQ(output.exit_code, 0u) << line << ": " << output.stderr_text;
  }

  // Files made as root straight on disk (the server is this machine), then
  // handed to the test user.
  void local_file(const std::string& name) {
    write_file(path(name), "");
    ::chown(path(name).c_str(), owner_uid(), owner_gid());
  }
  void local_folder(const std::string& name) {
    std::filesystem::create_directories(path(name));
    ::chown(path(name).c_str(), owner_uid(), owner_gid());
  }

  static std::vector<std::string> sorted_relative(const std::vector<WorkspaceFileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }

};

}  // namespace qv::test
