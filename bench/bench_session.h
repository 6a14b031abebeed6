// A session registry holding one live session of the test sshd the way the
// application holds it (window "main", profile "bench", id "bench-session"),
// for benchmarks that call the remote operations directly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/deadline.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/ssh_test_env.h"

namespace qv::bench {

// Connects and registers that session in `sessions` (under `profile_id`).
inline void add_bench_session(SshSessionRegistry& sessions, const test::SshTestServer& server,
                              const std::string& profile_id = "bench") {
  auto connection = test::password_connection(server.port);
  auto sftp = open_sftp_subsystem(*connection, std::nullopt, deadline_after(std::chrono::seconds(20)));
  sessions.sessions->write([&](auto& entries) {
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = profile_id;
    entry.client = connection;
    entry.sftp = sftp.client;
    entries.insert_or_assign("bench-session", std::move(entry));
    return 0;
  });
}

inline std::shared_ptr<SshSessionRegistry> bench_session_registry(const test::SshTestServer& server) {
  auto sessions = create_ssh_session_registry(nullptr, std::make_shared<PerformanceRecorder>());
  add_bench_session(*sessions, server);
  return sessions;
}

}  // namespace qv::bench
