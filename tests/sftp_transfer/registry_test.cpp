// The transfer registry, its events and throttle, and the path rules of
// downloads, without a server.
#include <gtest/gtest.h>

#include "platform/fake_host.h"
#include "runtime/waits.h"
#include "sftp_transfer/local_io.h"
#include "sftp_transfer/transfers.h"
#include "shell/app.h"

namespace qv {
namespace {

class TransferRecords : public ::testing::Test {
 protected:
  void SetUp() override { host_.open_window("main"); }
  void TearDown() override { clear_wait_overrides(); }

  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& event : host_.events()) {
      EXPECT_EQ(event.name, "sftp://transfer");
      EXPECT_EQ(event.window, "main");
      out.push_back(event.payload);
    }
    return out;
  }
  std::vector<std::uint64_t> progress() const {
    std::vector<std::uint64_t> out;
    for (const Json& payload : payloads()) {
      if (payload["phase"] == "progress") out.push_back(payload["transferredBytes"].get<std::uint64_t>());
    }
    return out;
  }
  std::unique_ptr<TransferRecord> record(std::optional<std::uint64_t> total) {
    return new_transfer_record(owner_, TransferDirection::Upload, "a.txt", total, "/l/a.txt", "/srv");
  }

  FakeHost host_;
  App app_{host_, CommandTable{}};
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
  TransferOwner owner_{registry_, app_.event_sink(), "main", "s1"};
};

TEST_F(TransferRecords, QueuedEventCarriesTheRecordAndTheIdIsRegisteredUntilRelease) {
  auto held = record(std::nullopt);
  const auto events = payloads();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"sessionId":"s1","transferId":")" + held->transfer_id() +
                                  R"(","direction":"upload","fileName":"a.txt","totalBytes":null,)"
                                  R"("sourcePath":"/l/a.txt","destPath":"/srv","phase":"queued"})");
  EXPECT_EQ(held->transfer_id().size(), 36u);
  EXPECT_EQ(held->transfer_id()[14], '4');
  EXPECT_TRUE(registry_->contains(held->transfer_id()));
  const std::string id = held->transfer_id();
  held.reset();
  EXPECT_FALSE(registry_->contains(id));
  EXPECT_EQ(payloads().size(), 1u) << "release sends nothing";
}

TEST_F(TransferRecords, ProgressIsThrottledButFirstAndFinalAlwaysGo) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::chrono::milliseconds interval;
    std::vector<std::uint64_t> reports;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"300 KiB in 128 KiB pieces", 307200, std::chrono::hours(1), {131072, 262144, 307200}, {131072, 307200}},
      {"repeats and zero send nothing", 10, std::chrono::hours(1), {0, 4, 4}, {4}},
      {"past the total every piece goes", 10, std::chrono::hours(1), {4, 10, 12, 15}, {4, 10, 12, 15}},
      {"unknown total: only the first within the interval", std::nullopt, std::chrono::hours(1), {5, 9, 12}, {5}},
      {"elapsed interval lets each through", std::nullopt, std::chrono::milliseconds(0), {5, 9, 12}, {5, 9, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    override_wait("sftp.transfer.progress", c.interval);
    FakeHost host;
    host.open_window("main");
    App app(host, CommandTable{});
    const TransferOwner owner{registry_, app.event_sink(), "main", "s"};
    auto held = new_transfer_record(owner, TransferDirection::Download, "f", c.total, "/r", "/l");
    for (std::uint64_t n : c.reports) report_transfer_progress(*held, n);
    std::vector<std::uint64_t> sent;
    for (const auto& event : host.events()) {
      if (event.payload["phase"] == "progress") sent.push_back(event.payload["transferredBytes"].get<std::uint64_t>());
    }
    EXPECT_EQ(sent, c.expected);
  }
}

TEST_F(TransferRecords, FailureReportsCancelAsCanceledAndOthersWithMessageAndCode) {
  auto held = record(5);
  report_transfer_failure(*held, canceled_transfer_error());
  report_transfer_failure(*held, permission_denied_error("/srv/x"));
  const auto events = payloads();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["phase"], "canceled");
  EXPECT_FALSE(events[1].contains("message"));
  EXPECT_EQ(events[2]["phase"], "failed");
  EXPECT_EQ(events[2]["message"], "Permissão negada ao acessar \"/srv/x\".");
  EXPECT_EQ(events[2]["code"], "permission_denied");
  EXPECT_EQ(events[2].back(), "permission_denied") << "code comes last";
}

TEST_F(TransferRecords, CancelFlagsOnlyTheOwningWindowsRegisteredTransfer) {
  auto held = record(5);
  const std::string id = held->transfer_id();
  EXPECT_FALSE(registry_->cancel("0b8e7a8e-0000-4000-8000-000000000000", "main"));
  try {
    registry_->cancel(id, "other");
    ADD_FAILURE() << "another window cancelled the transfer";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  }
  EXPECT_FALSE(held->cancel_requested());
  EXPECT_FALSE(transfer_canceled_error(*held).has_value());
  EXPECT_TRUE(registry_->cancel(id, "main"));
  EXPECT_TRUE(registry_->cancel(id, "main")) << "a second cancel still finds it";
  EXPECT_TRUE(held->cancel_requested());
  EXPECT_EQ(transfer_canceled_error(*held), canceled_transfer_error());
  EXPECT_EQ(canceled_transfer_error().message, "Transferência cancelada.");
  held->release();
  EXPECT_FALSE(registry_->cancel(id, "main"));
}

TEST_F(TransferRecords, QueuedPlansNameTheirFilesAndFolders) {
  auto uploads = queue_upload_transfers({{"/l/a.txt", "/srv/x/a.txt", 3}, {"/l/b.txt", "b.txt", 0}, {"/l/\xff", "/c", 1}},
                                        owner_);
  auto downloads = queue_download_transfers({{"/srv/d.txt", "/l/d.txt", std::nullopt}}, owner_);
  const auto events = payloads();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["destPath"], "/srv/x");
  EXPECT_EQ(events[0]["totalBytes"], 3);
  EXPECT_EQ(events[1]["destPath"], "/");
  EXPECT_EQ(events[2]["fileName"], "/c") << "a name that is not UTF-8 shows the remote path";
  EXPECT_EQ(events[2]["destPath"], "/");
  EXPECT_EQ(events[3]["direction"], "download");
  EXPECT_EQ(events[3]["sourcePath"], "/srv/d.txt");
  EXPECT_EQ(events[3]["destPath"], "/l/d.txt");
  EXPECT_TRUE(events[3]["totalBytes"].is_null());
}

TEST(TransferPaths, RemotePathsMapBelowTheRootOrAreRefused) {
  struct Case {
    std::string root;
    std::string path;
    std::string expected;  // the local path, or the refusal
  };
  const std::vector<Case> cases{
      {"/srv/equipe/projeto", "/srv/equipe/projeto/src/main.rs", "/dl/projeto/src/main.rs"},
      {"/srv/app/", "/srv//app/./x/y", "/dl/app/x/y"},
      {"/", "/a", "Defina uma pasta remota como raiz antes de baixar o caminho."},
      {"/srv/app", "/srv/app", "O arquivo selecionado não pertence à raiz remota atual."},
      {"/srv/app", "/srv/application/x", "O arquivo selecionado não pertence à raiz remota atual."},
      {"/srv/app", "/srv/app/../x", "O caminho remoto contém uma navegação insegura."},
      {"srv/app", "/srv/app/x", "O caminho remoto precisa ser absoluto."},
      {"/srv/app", "/srv/app\\x", "O caminho remoto precisa ser absoluto."},
      {"/srv/D:", "/srv/D:/x", "O caminho local de destino é inválido."},
      {"/srv/app", "/srv/app/c:x", "O caminho local de destino é inválido."},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = map_remote_path_to_local(c.root, c.path, "/dl").string();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      got = error.message;
    }
    EXPECT_EQ(got, c.expected) << c.root << " " << c.path;
  }
  EXPECT_EQ(split_remote_path("//a/./b//"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv
