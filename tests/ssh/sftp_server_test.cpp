// The SFTP client against OpenSSH's sftp server, logged in as an
// unprivileged user so that permission failures really happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "errors/app_error.h"
#include "logging/log.h"
#include "ssh/remote_dir.h"
#include "ssh/session.h"
#include "ssh/sftp_client.h"
#include "ssh_test_env.h"
#include "support/services.h"
#include "text/uuid.h"

namespace qv {
namespace {

class SftpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::ssh_test_server();
    connection_ = test::password_connection(server_.port);
    SftpStartResult started =
        open_sftp_subsystem(*connection_, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    sftp_ = started.client;
    base_ = server_.home + "/sftp-" + text::new_uuid_v4();
    sftp_->mkdir(base_);
  }
  void TearDown() override {
    if (!sftp_) return;
    // Leaves the user's folder as it was.
    std::vector<std::string> names;
    const SftpHandle dir = sftp_->opendir(base_);
    while (auto batch = sftp_->readdir(dir)) {
      for (const auto& name : *batch) {
        if (name.filename != "." && name.filename != "..") names.push_back(name.filename);
      }
    }
    sftp_->close_handle(dir);
    for (const auto& name : names) {
      const std::string path = base_ + "/" + name;
      if (sftp_->lstat(path).is_directory()) {
        sftp_->rmdir(path);
      } else {
        sftp_->remove(path);
      }
    }
    sftp_->rmdir(base_);
  }

  SftpError failure_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const SftpError& error) {
      return error;
    }
    ADD_FAILURE() << "no failure";
    return SftpError(SftpError::Kind::Protocol, "");
  }

  test::SshTestServer server_;
  std::shared_ptr<SshConnection> connection_;
  std::shared_ptr<SftpClient> sftp_;
  std::string base_;
};

TEST_F(SftpServer, OpenSshOffersItsExtensionsAndLimits) {
  EXPECT_EQ(sftp_->server_version(), 3u);
  EXPECT_TRUE(sftp_->extensions().posix_rename);
  EXPECT_TRUE(sftp_->extensions().limits);
  EXPECT_TRUE(sftp_->extensions().fsync);
  EXPECT_TRUE(sftp_->extensions().statvfs);
  EXPECT_TRUE(sftp_->extensions().hardlink);
  EXPECT_EQ(sftp_->packet_limit(), kSftpPacketLimit);
  EXPECT_GT(sftp_->max_read_length(), 32768u);
  EXPECT_EQ(resolve_sftp_home(*sftp_), server_.home);
}

TEST_F(SftpServer, FileRoundTrip) {
  const std::string path = base_ + "/dados.bin";
  std::string data(3'000'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);

  const SftpHandle file = sftp_->open(path, kSftpWrite | kSftpCreate | kSftpExclusive, SftpAttributes{.permissions = 0640});
  sftp_->write(file, 0, data);
  EXPECT_EQ(sftp_->fstat(file).size, data.size());
  sftp_->close_handle(file);

  // Several reads in flight at once, each answered by its own reply.
  const SftpHandle reading = sftp_->open(path, kSftpRead);
  const std::uint32_t chunk = sftp_->max_read_length();
  std::vector<std::future<std::optional<std::string>>> reads;
  for (std::uint64_t offset = 0; offset < data.size(); offset += chunk) {
    reads.push_back(std::async(std::launch::async, [&, offset] { return sftp_->read(reading, offset, chunk); }));
  }
  std::string back;
  for (auto& read : reads) back += *read.get();
  EXPECT_TRUE(back == data);
  EXPECT_FALSE(sftp_->read(reading, data.size(), chunk));
  sftp_->close_handle(reading);

  const SftpAttributes attributes = sftp_->stat(path);
  EXPECT_TRUE(attributes.is_regular());
  EXPECT_EQ(*attributes.permissions & 0777, 0640u);
  sftp_->setstat(path, SftpAttributes{.permissions = 0600});
  EXPECT_EQ(*sftp_->stat(path).permissions & 0777, 0600u);
}

TEST_F(SftpServer, NamesLinksAndRenames) {
  const SftpHandle a = sftp_->open(base_ + "/a", kSftpWrite | kSftpCreate);
  sftp_->write(a, 0, "a");
  sftp_->close_handle(a);
  const SftpHandle b = sftp_->open(base_ + "/b", kSftpWrite | kSftpCreate);
  sftp_->close_handle(b);
  sftp_->mkdir(base_ + "/pasta");
  sftp_->symlink(base_ + "/a", base_ + "/link");
  EXPECT_EQ(sftp_->readlink(base_ + "/link"), base_ + "/a");
  EXPECT_TRUE(sftp_->lstat(base_ + "/link").is_symlink());
  EXPECT_TRUE(sftp_->stat(base_ + "/link").is_regular());
  EXPECT_EQ(sftp_->realpath(base_ + "/pasta/../a"), base_ + "/a");

  // Plain rename refuses an existing target; posix-rename replaces it.
  const SftpError refused = failure_of([&] { sftp_->rename(base_ + "/a", base_ + "/b"); });
  EXPECT_EQ(refused.kind, SftpError::Kind::Status);
  sftp_->posix_rename(base_ + "/a", base_ + "/b");
  EXPECT_EQ(sftp_->stat(base_ + "/b").size, 1u);
  sftp_->rename(base_ + "/b", base_ + "/c");

  std::vector<std::string> names;
  const SftpHandle dir = sftp_->opendir(base_);
  while (auto batch = sftp_->readdir(dir)) {
    for (const auto& name : *batch) names.push_back(name.filename);
  }
  sftp_->close_handle(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "c", "link", "pasta"}));
}

TEST_F(SftpServer, FailuresCarryTheServersStatus) {
  log::Capture capture;
  const SftpError missing = failure_of([&] { sftp_->stat(base_ + "/nada"); });
  EXPECT_EQ(missing.status, kSftpNoSuchFile);
  EXPECT_EQ(remote_dir_error_from_sftp(missing, base_ + "/nada").kind, AppErrorKind::RemoteDirNotFound);

  const std::string locked = server_.home + "/locked";
  const SftpError denied = failure_of([&] { sftp_->opendir(locked); });
  EXPECT_EQ(denied.status, kSftpPermissionDenied);
  EXPECT_EQ(remote_dir_error_from_sftp(denied, locked), permission_denied_error(locked));
  EXPECT_EQ(failure_of([&] { sftp_->open(locked + "/novo", kSftpWrite | kSftpCreate); }).status,
            kSftpPermissionDenied);
  EXPECT_EQ(failure_of([&] { sftp_->realpath(locked + "/dentro"); }).status, kSftpPermissionDenied);
  EXPECT_EQ(failure_of([&] { sftp_->rmdir(base_ + "/nada"); }).status, kSftpNoSuchFile);
}

TEST_F(SftpServer, ClientOutlivesItsSessionOnlyAsFailures) {
  sftp_->rmdir(base_);
  connection_->disconnect();
  const SftpError lost = failure_of([&] { sftp_->stat(base_); });
  EXPECT_EQ(lost.kind, SftpError::Kind::ConnectionLost);
  sftp_.reset();  // nothing left to clean up
}

}  // namespace
}  // namespace qv
