// A folder of its own in the test user's home on the real sshd, reached over
// a live SFTP client logged in as that unprivileged user. The server runs on
// this machine, so a test can also look at (or change behind the client's
// back) the same files through the local file system.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../ssh/ssh_test_env.h"
#include "errors/app_error.h"
#include "runtime/keyed_locks.h"
#include "sftp/operations.h"
#include "sftp/remote_values.h"
#include "ssh/session.h"
#include "ssh/sftp_client.h"
#include "support/app_errors.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv::test {

inline std::shared_ptr<SftpClient> open_test_sftp(std::uint16_t port, std::shared_ptr<SshConnection>& connection,
                                                  std::shared_ptr<PerformanceRecorder> performance = nullptr) {
  connection = password_connection(port);
  return open_sftp_subsystem(*connection, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                             std::move(performance))
      .client;
}

inline std::uint16_t service_port(const char* name) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::uint16_t>(std::stoi(value)) : 0;
}

class SftpFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = ssh_test_server();
    sftp_ = open_test_sftp(server_.port, connection_, performance_);
    base_ = server_.home + "/sftp-files-" + text::new_uuid_v4();
    sftp_->mkdir(base_);
  }
  void TearDown() override {
    if (!sftp_) return;
    // Root-owned fixtures are handed back to the test user first.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_, ignored)) {
      ::lchown(entry.path().c_str(), owner_uid(), owner_gid());
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) ::chmod(entry.path().c_str(), 0755);
    }
    try {
      remove_remote_dir_recursive(*sftp_, base_);
    } catch (const AppError& error) {
      ADD_FAILURE() << "cleanup: " << error.message;
    }
  }

  std::string path(const std::string& name) const { return base_ + "/" + name; }

  // Through SFTP, so that the test user owns the file.
  void put(const std::string& name, std::string_view bytes, std::optional<std::uint32_t> mode = std::nullopt) {
    const SftpHandle handle = sftp_->open(path(name), kSftpWrite | kSftpCreate | kSftpTruncate);
    if (!bytes.empty()) sftp_->write(handle, 0, bytes);
    sftp_->close_handle(handle);
    if (mode) {
      SftpAttributes attributes;
      attributes.permissions = *mode;
      sftp_->setstat(path(name), attributes);
    }
  }
  void folder(const std::string& name) { sftp_->mkdir(path(name)); }

  // A FIFO in the test folder, owned by the test user. With no writer, the
  // server's open(2) of it waits; with no reader, a writer's open waits.
  std::string make_fifo(const std::string& name) {
    const std::string fifo = path(name);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(::chown(fifo.c_str(), owner_uid(), owner_gid()), 0);
    return fifo;
  }
  // Lets an open(2) that waits for a writer go through; true when one was
  // waiting. Frees the server, whose one thread waits with it.
  static bool release_fifo_reader(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  std::string local(const std::string& name) const { return read_file(path(name)); }
  bool exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path(name), error));
  }
  std::uint32_t mode(const std::string& name) const {
    struct stat info {};
    ::stat(path(name).c_str(), &info);
    return info.st_mode & 07777;
  }
  // Names in the test folder (or a sub-folder) that are not in `expected`.
  std::vector<std::string> names(const std::string& sub = {}) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? base_ : path(sub))) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  uid_t owner_uid() const {
    struct stat info {};
    ::stat(server_.home.c_str(), &info);
    return info.st_uid;
  }
  gid_t owner_gid() const {
    struct stat info {};
    ::stat(server_.home.c_str(), &info);
    return info.st_gid;
  }

  SshTestServer server_;
  std::shared_ptr<SshConnection> connection_;
  // Where the fixture's client records its spans.
  std::shared_ptr<PerformanceRecorder> performance_ = std::make_shared<PerformanceRecorder>();
  std::shared_ptr<SftpClient> sftp_;
  std::string base_;
  // The application's queue of saves per remote path.
  KeyedLocks saves_;
};

}  // namespace qv::test
