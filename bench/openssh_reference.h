// Running OpenSSH's own programs against the test sshd, as the reference
// beside which the remote benchmarks measure: the same user, key and port as
// the application's session, without host-key prompts.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "ssh/ssh_test_env.h"

namespace qv::bench {

// The options ssh and sftp share; sftp names the port with -P, ssh with -p.
inline std::vector<std::string> openssh_options(const test::SshTestServer& server, const char* port_flag) {
  return {port_flag, std::to_string(server.port), "-i", (server.keys / "openssh_ed25519").string(),
          "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR"};
}

inline std::string openssh_destination(const test::SshTestServer& server) { return server.user + "@127.0.0.1"; }

// `ssh host <words...>`: the words are the remote command line.
inline ProcessSpec ssh_command(const test::SshTestServer& server, const std::vector<std::string>& words) {
  ProcessSpec spec;
  spec.program = "ssh";
  spec.args = openssh_options(server, "-p");
  spec.args.push_back(openssh_destination(server));
  spec.args.insert(spec.args.end(), words.begin(), words.end());
  return spec;
}

// The ssh command line with those options, for a program's `-e` (rsync).
inline std::string ssh_command_text(const test::SshTestServer& server) {
  std::string text = "ssh";
  for (const std::string& word : openssh_options(server, "-p")) text += " " + word;
  return text;
}

// Runs one sftp batch command (written to a file in `work_dir`); throws when
// sftp fails.
inline void run_sftp_batch(const test::SshTestServer& server, const std::filesystem::path& work_dir,
                           const std::string& command, std::chrono::seconds limit) {
  const std::filesystem::path batch = work_dir / "batch";
  std::ofstream(batch) << command << "\n";
  ProcessSpec spec;
  spec.program = "sftp";
  spec.args = {"-q", "-b", batch.string()};
  for (const std::string& word : openssh_options(server, "-P")) spec.args.push_back(word);
  spec.args.push_back(openssh_destination(server));
  auto result = run_and_capture(spec, limit);
  if (!result || result.value().exit_code != 0) throw std::runtime_error("sftp failed");
}

}  // namespace qv::bench
