// The remote name search, archive listing, transfer record forms and the
// commands on the whole application.
#include <gtest/gtest.h>

#include <future>

#include "app/application.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "platform/fake_host.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "session_app.h"
#include "sftp/search.h"
#include "sftp/transfer_records.h"
#include "sftp/zip_listing.h"
#include "sftp_fixture.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "spreadsheet/write/blank_workbook.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::write_file;

class SftpSearch : public test::SftpFolder {
 protected:
  std::vector<std::string> relative(const std::vector<SftpSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.relative_path);
    return out;
  }
};

TEST_F(SftpSearch, PathModeReturnsTheFirstBatchWithHitsInRankOrder) {
  folder("src");
  for (const char* name : {"src/domain.rs", "src/main.rs", "src/main", "top.txt"}) put(name, "");
  folder("src/deeper");
  put("src/deeper/main.rs", "");
  for (const char* ignored : {"node_modules", "Node_Modules", ".git", "TARGET"}) {
    folder(ignored);
    put(std::string(ignored) + "/main.rs", "");
  }
  folder(".github");
  put(".github/main.yml", "");
  sftp_->symlink(path("src"), path("link"));

  const auto hits = sftp_search(*sftp_, base_ + "/", "MAIN", false);
  EXPECT_EQ(relative(hits), (std::vector<std::string>{"src/main", ".github/main.yml", "src/main.rs", "src/domain.rs"}));
  EXPECT_EQ(hits[0].path, path("src/main"));
  EXPECT_EQ(hits[0].line, std::nullopt);
  EXPECT_EQ(json::encode(hits[0]).dump(),
            "{\"path\":\"" + path("src/main") + "\",\"relativePath\":\"src/main\",\"line\":null,\"column\":null,\"preview\":\"\"}");

  // A match directly under the root ends the search after the first batch.
  EXPECT_EQ(relative(sftp_search(*sftp_, base_, "top", false)), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(error_of([&] { sftp_search(*sftp_, base_, " é ", false); }).message,
            "Digite pelo menos 2 caracteres para buscar.");
  EXPECT_EQ(error_of([&] { sftp_search(*sftp_, path("nada"), "ab", false); }).kind, AppErrorKind::RemoteDirNotFound);
}

TEST_F(SftpSearch, ContentModeFindsLinesWithinTheLimits) {
  put("a.txt", "first\r\n  let Needle = 1\r\nneedle needle\nlast needle");
  put("bad.txt", "needle \xFF\xFE");
  write_file(path("big.txt"), std::string(1'048'577, 'n'));
  write_file(path("edge.txt"), "needle" + std::string(1'048'576 - 6, ' '));
  const auto hits = sftp_search(*sftp_, base_, "needle", true);
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> found;
  for (const auto& hit : hits) found.emplace_back(hit.relative_path, *hit.line, *hit.column, hit.preview);
  std::sort(found.begin(), found.end());
  using Row = std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>;
  EXPECT_EQ(found, (std::vector<Row>{Row{"a.txt", 2, 7, "let Needle = 1"}, Row{"a.txt", 3, 1, "needle needle"},
                                     Row{"a.txt", 4, 6, "last needle"}, Row{"edge.txt", 1, 1, "needle"}}));
}

TEST_F(SftpSearch, HitLimitAndTimeLimit) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "needle\n";
  put("many.txt", many);
  const auto hits = sftp_search(*sftp_, base_, "needle", true);
  ASSERT_EQ(hits.size(), 200u);
  EXPECT_EQ(hits.back().line, 200u);

  override_wait("sftp.search.path", std::chrono::milliseconds(0));
  const AppError timeout = error_of([&] { sftp_search(*sftp_, base_, "needle", false); });
  clear_wait_overrides();
  EXPECT_EQ(timeout.kind, AppErrorKind::Timeout);
  EXPECT_EQ(timeout.message, "A busca remota demorou mais que o limite de segurança.");
  EXPECT_EQ(timeout.suggestion, "Refine o nome pesquisado ou abra uma pasta mais específica.");
}

TEST_F(SftpSearch, ArchiveListing) {
  put("book.data", create_spreadsheet_file());
  EXPECT_EQ(sftp_list_archive(*sftp_, path("book.data")).size(), 9u);
  put("empty.zip", "");
  put("text.zip", "not a zip at all, only text");
  for (const char* name : {"empty.zip", "text.zip"}) {
    const AppError error = error_of([&] { sftp_list_archive(*sftp_, path(name)); });
    EXPECT_EQ(error.message.rfind("Não foi possível ler o .zip: ", 0), 0u) << error.message;
  }
  folder("dir.zip");
  EXPECT_EQ(error_of([&] { sftp_list_archive(*sftp_, path("dir.zip")); }).message, "Isso é uma pasta, não um arquivo.");
}

TEST(SftpTransferRecords, EventPhasesAreWrittenFlat) {
  SftpTransferEvent event{"s", "t", TransferDirection::Download, "a.txt", std::nullopt, "/r/a.txt", "/l/a.txt", {}};
  const std::string head =
      R"({"sessionId":"s","transferId":"t","direction":"download","fileName":"a.txt","totalBytes":null,"sourcePath":"/r/a.txt","destPath":"/l/a.txt",)";
  struct Case {
    TransferPhase phase;
    std::string tail;
  };
  for (const Case& c : {Case{TransferQueued{}, R"("phase":"queued"})"},
                        Case{TransferProgress{0}, R"("phase":"progress","transferredBytes":0})"},
                        Case{TransferCompleted{}, R"("phase":"completed"})"},
                        Case{TransferFailed{"negado", AppErrorKind::PermissionDenied},
                             R"("phase":"failed","message":"negado","code":"permission_denied"})"},
                        Case{TransferCanceled{}, R"("phase":"canceled"})"}}) {
    event.phase = c.phase;
    EXPECT_EQ(transfer_event_json(event).dump(), head + c.tail);
  }
  event.total_bytes = 10;
  EXPECT_EQ(transfer_event_json(event)["totalBytes"], 10);
  EXPECT_EQ(json::encode(SftpUploadSummary{}).dump(), R"({"filesUploaded":0,"dirsCreated":0})");
  EXPECT_EQ(json::encode(SftpDownloadSummary{3, 1, 2}).dump(), R"({"filesDownloaded":3,"filesFailed":1,"dirsCreated":2})");
}

// A known size is written as a number, an upload by its name; the phase still
// follows the event's own fields.
TEST(SftpTransferRecords, KnownSizeAndUploadAreWrittenInPlace) {
  struct Case {
    TransferDirection direction;
    std::optional<std::uint64_t> total_bytes;
    TransferPhase phase;
    std::string expected;
  };
  const Case cases[] = {
      {TransferDirection::Upload, 10, TransferProgress{4},
       R"({"sessionId":"s","transferId":"t","direction":"upload","fileName":"a.txt","totalBytes":10,)"
       R"("sourcePath":"/l/a.txt","destPath":"/r/a.txt","phase":"progress","transferredBytes":4})"},
      {TransferDirection::Upload, 0, TransferFailed{"cheio", AppErrorKind::Internal},
       R"({"sessionId":"s","transferId":"t","direction":"upload","fileName":"a.txt","totalBytes":0,)"
       R"("sourcePath":"/l/a.txt","destPath":"/r/a.txt","phase":"failed","message":"cheio","code":"internal"})"},
      {TransferDirection::Download, 18446744073709551615u, TransferCompleted{},
       R"({"sessionId":"s","transferId":"t","direction":"download","fileName":"a.txt",)"
       R"("totalBytes":18446744073709551615,"sourcePath":"/l/a.txt","destPath":"/r/a.txt","phase":"completed"})"},
  };
  for (const Case& c : cases) {
    const SftpTransferEvent event{"s", "t", c.direction, "a.txt", c.total_bytes, "/l/a.txt", "/r/a.txt", c.phase};
    EXPECT_EQ(transfer_event_json(event).dump(), c.expected);
  }
}

using test::Answer;

// The commands through the dispatcher, with the test's SFTP session
// registered as a session of the window "main".
class SftpCommands : public test::WithSessionApp<test::SftpFolder> {
 protected:
  void SetUp() override {
    WithSessionApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record_invalidations();
  }
};

TEST_F(SftpCommands, SessionsAreBoundToTheirWindow) {
  put("a.txt", "a");
  const Json args{{"sessionId", session_}, {"path", path("a.txt")}, {"newName", "b.txt"}};
  const Answer other = call("sftp_rename_path", args, "other");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["kind"], "permission_denied");
  EXPECT_EQ(other.value["message"], "Permissão negada ao acessar \"sessão de outra janela\".");
  const Answer unknown = call("sftp_set_permissions", {{"sessionId", "nenhuma"}, {"path", path("a.txt")}, {"mode", 9999}});
  EXPECT_EQ(unknown.value["message"], "\"sessão\" não foi encontrado.") << "the session is checked before the mode";
  const Answer bad_mode = call("sftp_set_permissions", {{"sessionId", session_}, {"path", path("a.txt")}, {"mode", -1}});
  EXPECT_TRUE(bad_mode.value.is_string()) << bad_mode.value.dump();
  EXPECT_EQ(local("a.txt"), "a");
  EXPECT_TRUE(invalidated().empty());
}

TEST_F(SftpCommands, ReadEditSaveThroughTheCommands) {
  put("a.txt", "one\n");
  const Json listing = ok("sftp_list_dir", {{"sessionId", session_}, {"path", base_}});
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["path"], path("a.txt"));
  const Json read = ok("sftp_read_file", {{"sessionId", session_}, {"path", path("a.txt")}});
  EXPECT_EQ(read["content"], "one\n");
  const Json saved = ok("sftp_write_file", {{"sessionId", session_},
                                            {"path", path("a.txt")},
                                            {"content", "two\n"},
                                            {"allowEmptyOverwrite", false},
                                            {"expectedHash", read["contentHash"]}});
  EXPECT_EQ(saved["contentHash"], text::sha256_hex("two\n"));
  EXPECT_EQ(saved.begin().key(), "size");
  EXPECT_EQ(local("a.txt"), "two\n");
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"}) << "the save drops the profile's snapshots";
  const Json binary = ok("sftp_read_binary_file", {{"sessionId", session_}, {"path", path("a.txt")}});
  EXPECT_EQ(binary["contentBase64"], "dHdvCg==");
  const Json written = ok("sftp_write_files_transaction",
                          {{"sessionId", session_},
                           {"writes", Json::array({{{"path", path("a.txt")}, {"content", "3"}, {"expectedHash", saved["contentHash"]}}})}});
  EXPECT_EQ(written[0]["path"], path("a.txt"));
  const Answer unknown_key = call("sftp_write_files_transaction",
                                  {{"sessionId", session_},
                                   {"writes", Json::array({{{"path", path("a.txt")}, {"content", "4"}, {"expectedHash", written[0]["contentHash"]}, {"extra", 1}}})}});
  EXPECT_FALSE(unknown_key.ok);
  EXPECT_TRUE(unknown_key.value.is_string());
  EXPECT_EQ(local("a.txt"), "3");
}

TEST_F(SftpCommands, ChangingCommandsInvalidateTheIndexAndSurviveItsFailure) {
  ok("sftp_create_dir", {{"sessionId", session_}, {"path", path("dir")}});
  EXPECT_EQ(ok("sftp_create_file", {{"sessionId", session_}, {"path", path("dir/a.txt")}})["size"], 0);
  ok("sftp_set_permissions", {{"sessionId", session_}, {"path", path("dir/a.txt")}, {"mode", 0600}});
  EXPECT_EQ(invalidated().size(), 2u) << "setting permissions leaves the index alone";
  EXPECT_EQ(mode("dir/a.txt"), 0600u);

  fail_index_saves();
  log::Capture capture;
  ok("sftp_copy_path", {{"sessionId", session_}, {"sourcePath", path("dir/a.txt")}, {"destDir", base_}});
  EXPECT_EQ(ok("sftp_rename_path", {{"sessionId", session_}, {"path", path("a.txt")}, {"newName", "b.txt"}}), path("b.txt"));
  EXPECT_EQ(ok("sftp_delete_path", {{"sessionId", session_}, {"path", path("dir")}}), nullptr);
  EXPECT_EQ(capture.with_message("não foi possível persistir a invalidação do índice remoto").size(), 3u);
  EXPECT_EQ(names(), std::vector<std::string>{"b.txt"});
  const Answer refused = call("sftp_delete_path", {{"sessionId", session_}, {"path", path("nada")}});
  EXPECT_EQ(refused.value["kind"], "not_found");
  EXPECT_EQ(invalidated().size(), 5u) << "a failed command does not invalidate";

  const Json hits = ok("sftp_search", {{"sessionId", session_}, {"root", base_}, {"query", "b.t"}, {"contents", false}});
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(call("sftp_list_archive", {{"sessionId", session_}, {"path", path("b.txt")}}).value["kind"], "validation");
}

}  // namespace
}  // namespace qv
