// quorvalent-headless sending requests side by side is killed (SIGKILL) while
// sends are answered, written to the history and still receiving their
// bodies, again and again over one data folder: the folder still loads, and
// every send the tool had answered is in its history. A body small enough to
// travel in the entry's record is kept with it; a larger one is written to
// its file while the answer goes out, so a kill at that moment may cost the
// body (the entry then shows it gone), never the entry, and never a body of
// other bytes. When the tool ends normally, or exports a backup, the store
// file alone holds the whole history, its journal folded in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>

#include "apiclient/data.h"
#include "apiclient/history.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Small bodies travel in the journal's records, the larger ones are files
// flushed on their own.
constexpr std::size_t kBodySizes[] = {12, 60 * 1024, 70 * 1024, 300 * 1024};

std::string body_of(int n, std::size_t size) {
  std::string body = fmt::format("body {} ", n);
  body.resize(size, static_cast<char>('a' + n % 26));
  return body;
}

// The lines a child writes, one at a time, with a time limit.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<Json> next() {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        Json line = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string request(int id, std::string_view command, const Json& args) {
  Json line = {{"id", id}, {"command", command}, {"args", args}};
  return line.dump() + "\n";
}

// The entry's body after a kill: the bytes it got, or (for a body that has
// a file of its own) none at all, shown as gone.
void expect_body_kept_or_gone(ApiClientStore& store, const std::string& id, const std::string& body,
                              const std::string& url) {
  const ApiHistoryEntryDetail detail = open_api_history_entry(store, id, "check");
  if (detail.response) {
    EXPECT_EQ(text::base64_decode(detail.response->body_base64), body) << url;
    return;
  }
  EXPECT_GT(body.size(), kHistoryJournalBodyLimit) << url << ": a body that travels in its record was lost";
  EXPECT_FALSE(detail.entry.body_available) << url;
}

TEST(ApiHistoryKill, NothingAnsweredIsLostWhenTheToolIsKilled) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    int n = 0;
    std::size_t size = 0;
    if (std::sscanf(request.target.c_str(), "/body/%d/%zu", &n, &size) == 2) {
      out.respond(200, body_of(n, size), {{"Content-Type", "application/octet-stream"}});
    } else {
      // Half a body, then nothing: a send still receiving when the tool dies.
      out.write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
      out.write(std::string(512 * 1024, 'h'));
      out.stall();
    }
  });
  TempDir dir;
  const fs::path data = dir / "data";
  // The URL of each answered send, and the body it got.
  std::map<std::string, std::string> answered;
  std::string collection;
  int next_id = 0;
  for (int round = 0; round < 5; ++round) {
    ProcessSpec spec;
    spec.program = QV_HEADLESS_BINARY;
    spec.args = {"--data-dir", data.string()};
    spec.stdin_mode = StdinMode::Pipe;
    SpawnResult<Process> spawned = Process::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().io.text;
    Process& tool = *spawned;
    Lines lines(tool.stdout_fd());
    if (round == 0) {
      // Whole saves: acknowledged like every change, and kept for the sends.
      ASSERT_TRUE(tool.write_stdin(request(++next_id, "api_create_collection", {{"name", "C"}})));
      const std::optional<Json> created = lines.next();
      ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "no answer");
      collection = (*created)["ok"]["id"];
      ASSERT_TRUE(tool.write_stdin(request(++next_id, "api_set_history_retention",
                                           {{"retention",
                                             {{"maxEntries", 1000},
                                              {"maxBodies", 1000},
                                              {"maxAgeDays", 30},
                                              {"maxDiskBytes", 1ull << 32},
                                              {"saveResponseBodies", true}}}})));
      ASSERT_TRUE(lines.next());
    }
    // Every send at once; the tool dies after a share of the answers.
    std::map<int, std::pair<std::string, std::string>> sent;
    std::string batch;
    for (int i = 0; i < 60; ++i) {
      const int id = ++next_id;
      const std::size_t size = kBodySizes[id % std::size(kBodySizes)];
      const std::string url = i % 15 == 7 ? server.url(fmt::format("/stall/{}", id))
                                          : server.url(fmt::format("/body/{}/{}", id, size));
      sent[id] = {url, body_of(id, size)};
      batch += request(id, "api_send_request",
                       {{"executionId", std::to_string(id)},
                        {"input", {{"collectionId", collection}, {"name", "S"}, {"method", "GET"}, {"url", url}}}});
    }
    ASSERT_TRUE(tool.write_stdin(batch));
    const int kill_after = 8 + 9 * round;
    for (int got = 0; got < kill_after;) {
      const std::optional<Json> line = lines.next();
      ASSERT_TRUE(line) << "round " << round << ": the tool stopped answering";
      if (!line->contains("id") || !line->contains("ok")) continue;
      const auto found = sent.find((*line)["id"].get<int>());
      if (found == sent.end()) continue;
      answered.insert(found->second);
      ++got;
    }
    tool.kill_group(SIGKILL);
    tool.wait();
  }

  auto credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<ApiClientStore> store;
  ASSERT_NO_THROW(store = load_api_client_store(data, credentials));
  std::map<std::string, std::string> ids_by_url;
  for (const HistoryListItem& item : list_api_history(*store)) ids_by_url[item.url] = item.id;
  EXPECT_EQ(snapshot_api_client_store(*store).collections.size(), 1u);
  for (const auto& [url, body] : answered) {
    const auto found = ids_by_url.find(url);
    ASSERT_NE(found, ids_by_url.end()) << url << " was answered but is not in the history";
    expect_body_kept_or_gone(*store, found->second, body, url);
  }
}

// Answers /body/<n>/<size> with body_of(n, size).
void serve_body(const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
  int n = 0;
  std::size_t size = 0;
  if (std::sscanf(request.target.c_str(), "/body/%d/%zu", &n, &size) != 2) {
    out.respond(404, "");
    return;
  }
  out.respond(200, body_of(n, size), {{"Content-Type", "application/octet-stream"}});
}

// The tool over a data folder, with its collection made.
class HeadlessTool {
 public:
  explicit HeadlessTool(const fs::path& data) {
    ProcessSpec spec;
    spec.program = QV_HEADLESS_BINARY;
    spec.args = {"--data-dir", data.string()};
    spec.stdin_mode = StdinMode::Pipe;
    SpawnResult<Process> spawned = Process::spawn(spec);
    EXPECT_TRUE(spawned) << spawned.error().io.text;
    if (!spawned) return;
    tool_.emplace(std::move(spawned).value());
    lines_.emplace(tool_->stdout_fd());
    collection_ = call("api_create_collection", {{"name", "C"}})["id"];
  }
  Process& process() { return *tool_; }
  explicit operator bool() const { return tool_.has_value() && !collection_.empty(); }

  // The command's result; null (and a failure) for an error or no answer.
  Json call(std::string_view command, const Json& args) {
    const int id = ++next_id_;
    if (!tool_->write_stdin(request(id, command, args))) return nullptr;
    for (std::optional<Json> line = lines_->next(); line; line = lines_->next()) {
      if (!line->contains("id") || (*line)["id"] != id) continue;
      EXPECT_TRUE(line->contains("ok")) << command << ": " << line->dump();
      return line->value("ok", Json(nullptr));
    }
    ADD_FAILURE() << command << ": no answer";
    return nullptr;
  }
  // Sends one request for a body of `size` bytes, `query` added to its URL;
  // its URL and the body.
  std::pair<std::string, std::string> send(const ScriptedHttpServer& server, std::size_t size,
                                           std::string_view query = "") {
    const int n = next_id_ + 1;
    const std::string url = server.url(fmt::format("/body/{}/{}{}", n, size, query));
    const Json sent = call("api_send_request", {{"executionId", std::to_string(n)},
                                                {"input", {{"collectionId", collection_}, {"name", "S"},
                                                           {"method", "GET"}, {"url", url}}}});
    EXPECT_EQ(sent.value("status", 0), 200) << url;
    return {url, body_of(n, size)};
  }
  // Closes the input and waits for the tool's own end.
  ExitStatus end() {
    tool_->close_stdin();
    while (lines_->next()) {
    }
    return tool_->wait();
  }

 private:
  std::optional<Process> tool_;
  std::optional<Lines> lines_;
  std::string collection_;
  int next_id_ = 0;
};

// The store file by itself, without its journal: every URL's entry is in its
// history, and every body it names is a file of the right bytes.
void expect_whole_store_file(const fs::path& data, const std::map<std::string, std::string>& sent) {
  const ApiClientData alone = deserialize_api_client_data(read_file(data / "api_client.json"));
  std::map<std::string, std::string> ids_by_url;
  for (const HistoryEntry& entry : alone.history) ids_by_url[entry.url] = entry.id;
  for (const auto& [url, body] : sent) {
    const auto found = ids_by_url.find(url);
    ASSERT_NE(found, ids_by_url.end()) << url << " is not in the store file";
    const HistoryPayload& payload = alone.history_payloads.at(found->second);
    ASSERT_TRUE(payload.body_handle) << url;
    EXPECT_EQ(*payload.body_sha256, text::sha256_hex(body)) << url;
    EXPECT_EQ(read_file(data / "api-history-bodies" / *payload.body_handle), body) << url;
  }
}

// The tool over a fresh data folder, sending requests for bodies of every
// size that the history keeps apart (in journal records, or files).
class ApiHistoryEnd : public ::testing::Test {
 protected:
  void send_some(int count) {
    for (int i = 0; i < count; ++i) sent_.insert(tool_.send(server_, kBodySizes[i % std::size(kBodySizes)]));
  }

  ScriptedHttpServer server_{serve_body};
  TempDir dir_;
  const fs::path data_ = dir_ / "data";
  HeadlessTool tool_{data_};
  // The URL of each send, and the body it got.
  std::map<std::string, std::string> sent_;
};

TEST_F(ApiHistoryEnd, ANormalEndLeavesTheStoreFileWholeAndNoJournal) {
  ASSERT_TRUE(tool_);
  send_some(8);
  const ExitStatus ended = tool_.end();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(fs::exists(data_ / "api_client.json.journal"));
  expect_whole_store_file(data_, sent_);
}

TEST_F(ApiHistoryEnd, ABackupExportFoldsTheJournalInAndItStillKeepsLaterSends) {
  ASSERT_TRUE(tool_);
  send_some(6);
  const Json settings = {{"format", "quorvalent-settings-backup"}, {"version", 2}};
  EXPECT_TRUE(tool_.call("write_encrypted_backup", {{"path", (dir_ / "settings.qvbackup").string()},
                                                    {"settingsJson", settings.dump()},
                                                    {"password", "senha-longa"}})
                  .is_null());
  expect_whole_store_file(data_, sent_);

  // Sends after the export go to the journal again, and a kill loses none.
  send_some(4);
  tool_.process().kill_group(SIGKILL);
  tool_.process().wait();
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<ApiClientStore> store = load_api_client_store(data_, credentials);
  std::set<std::string> urls;
  for (const HistoryListItem& item : list_api_history(*store)) urls.insert(item.url);
  for (const auto& [url, body] : sent_) EXPECT_TRUE(urls.contains(url)) << url;
}

TEST(ApiHistoryKill, ALargeBodyAnsweredJustBeforeAKillKeepsItsEntry) {
  // The body's file is still being written or flushed when its answer goes
  // out.
  ScriptedHttpServer server(serve_body);
  TempDir dir;
  const fs::path data = dir / "data";
  std::pair<std::string, std::string> sent;
  {
    HeadlessTool tool(data);
    ASSERT_TRUE(tool);
    sent = tool.send(server, 24 * 1024 * 1024 + 5);
    tool.process().kill_group(SIGKILL);
    tool.process().wait();
  }
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<ApiClientStore> store = load_api_client_store(data, credentials);
  const std::vector<HistoryListItem> items = list_api_history(*store);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].url, sent.first);
  expect_body_kept_or_gone(*store, items[0].id, sent.second, sent.first);
}

TEST(ApiHistoryKill, EverySendKilledRightAfterItsAnswerIsInTheHistoryOfTheNextStart) {
  // Send, read the answer, kill the tool at once; start it again on the same
  // folder and find every answered send in its history, then the next one.
  // Bodies of both kinds: inside the entry's record, and files of their own.
  ScriptedHttpServer server(serve_body);
  TempDir dir;
  const fs::path data = dir / "data";
  std::map<std::string, std::string> answered;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    HeadlessTool tool(data);
    ASSERT_TRUE(tool) << "round " << round;
    if (round == 0) {
      tool.call("api_set_history_retention", {{"retention",
                                               {{"maxEntries", 1000},
                                                {"maxBodies", 1000},
                                                {"maxAgeDays", 30},
                                                {"maxDiskBytes", 1ull << 32},
                                                {"saveResponseBodies", true}}}});
    }
    const Json history = tool.call("api_list_history", Json::object());
    std::set<std::string> urls;
    for (const Json& item : history) urls.insert(item["url"].get<std::string>());
    for (const auto& [url, body] : answered) {
      ASSERT_TRUE(urls.contains(url)) << "round " << round << ": " << url << " was answered, then lost to a kill";
    }
    answered.insert(tool.send(server, round % 3 == 2 ? 200 * 1024 : 40, fmt::format("?round={}", round)));
    tool.process().kill_group(SIGKILL);
    tool.process().wait();
  }
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<ApiClientStore> store = load_api_client_store(data, credentials);
  std::map<std::string, std::string> ids_by_url;
  for (const HistoryListItem& item : list_api_history(*store)) ids_by_url[item.url] = item.id;
  EXPECT_EQ(ids_by_url.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [url, body] : answered) {
    const auto found = ids_by_url.find(url);
    ASSERT_NE(found, ids_by_url.end()) << url;
    expect_body_kept_or_gone(*store, found->second, body, url);
  }
}

// Whether the folder holds anything: the bodies that travel in journal
// records get files only when the journal is folded in.
bool holds_files(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
}

TEST(ApiHistoryKill, SendsAnsweredBeforeAKillDuringAFoldAreAllKept) {
  // Bodies that travel in records grow the journal to its fold in a score
  // of sends; the fold writes their files, then the store. The tool dies as
  // soon as the fold's first file shows, and a few sends later, with the
  // fold under way or just done.
  ScriptedHttpServer server(serve_body);
  for (int later = 0; later < 4; ++later) {
    TempDir dir;
    const fs::path data = dir / "data";
    std::map<std::string, std::string> answered;
    {
      HeadlessTool tool(data);
      ASSERT_TRUE(tool);
      int after_fold = -1;
      for (int i = 0; i < 200 && after_fold < later; ++i) {
        answered.insert(tool.send(server, 60 * 1024));
        if (after_fold >= 0 || holds_files(data / "api-history-bodies")) ++after_fold;
      }
      ASSERT_EQ(after_fold, later) << "no fold began";
      tool.process().kill_group(SIGKILL);
      tool.process().wait();
    }
    auto credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<ApiClientStore> store;
    ASSERT_NO_THROW(store = load_api_client_store(data, credentials));
    // Every answered send's entry, with its body, and nothing else.
    std::map<std::string, std::string> kept;
    for (const HistoryListItem& item : list_api_history(*store)) {
      const ApiHistoryEntryDetail detail = open_api_history_entry(*store, item.id, "check");
      kept[item.url] = detail.response ? text::base64_decode(detail.response->body_base64).value_or("(not base64)")
                                     : "(no response)";
    }
    EXPECT_EQ(kept, answered) << "killed " << later << " sends into the fold";
  }
}

}  // namespace
}  // namespace qv::test
