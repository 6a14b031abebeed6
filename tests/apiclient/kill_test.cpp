// quorvalent-headless sending requests side by side is killed (SIGKILL) while
// sends are answered, written to the history and still receiving their
// bodies, again and again over one data folder: the folder still loads, and
// every send the tool had answered is in its history, with its body.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "apiclient/history.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "text/base64.h"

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
    const ApiHistoryEntryDetail detail = open_api_history_entry(*store, found->second, "check");
    ASSERT_TRUE(detail.response) << url;
    EXPECT_EQ(text::base64_decode(detail.response->body_base64), body) << url;
  }
}

}  // namespace
}  // namespace qv::test
