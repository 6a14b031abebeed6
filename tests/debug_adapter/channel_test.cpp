// The adapter's framed messages read from stream chunks of any size, the
// channel's refusals in its own words, and the writer's limit.
#include "debug_adapter/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>

#include "errors/app_error.h"
#include "json/json.h"
#include "process_supervisor/stdio_transport.h"
#include "process_supervisor/supervisor.h"
#include "runtime/oneshot.h"

namespace qv {
namespace {

// Hands out the given chunks, one per read, then the end of the stream.
class ChunksReader final : public ByteReader {
 public:
  explicit ChunksReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::size_t read(std::span<char> buffer) override {
    if (chunks_.empty()) return 0;
    std::string& front = chunks_.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
};

class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::shared_ptr<std::string> written) : written_(std::move(written)) {}
  void write_all(std::string_view bytes) override { written_->append(bytes); }
  void close() override {}

 private:
  std::shared_ptr<std::string> written_;
};

// What a channel read from the chunks: its messages in order, then the text
// of the error that ended it ("" for an end between two messages).
struct Read {
  std::vector<Json> messages;
  std::string failure;
};

Read read_all(std::deque<std::string> chunks) {
  rpc::Connection channel(std::make_unique<StdioTransport>(std::make_unique<ChunksReader>(std::move(chunks)), nullptr),
                          dap_connection_options());
  Read read;
  auto [promise, future] = OneShot<std::string>::make();
  channel.set_inline_handler([&read](Json& message, const rpc::Responder&) {
    read.messages.push_back(std::move(message));
    return true;
  });
  channel.set_end_handler([&channel, promise = promise](rpc::EndReason reason) {
    const std::optional<AppError> error = dap_channel_end_error(reason, channel.end_fault(), channel.end_detail());
    promise.set(error ? error->message : "");
  });
  channel.start();
  read.failure = future.wait_for(std::chrono::seconds(30)).value_or("no end");
  return read;
}

std::string read_failure(std::deque<std::string> chunks) { return read_all(std::move(chunks)).failure; }

// A channel that writes into `written`; never started, so it stays open
// with nothing to read.
std::unique_ptr<rpc::Connection> writing_channel(const std::shared_ptr<std::string>& written) {
  return std::make_unique<rpc::Connection>(
      std::make_unique<StdioTransport>(nullptr, std::make_unique<StringWriter>(written)), dap_connection_options());
}

const rpc::ReplyHandler kIgnore = [](const Json*, const rpc::CallError*) {};

TEST(DapChannel, HeadersAreReadInAnyCaseAndPieceSize) {
  const std::string headers[] = {
      "Content-Length: 2\r\n\r\n",
      "content-length:2\r\n\r\n",
      "CONTENT-LENGTH: +2  \r\n\r\n",
      "Content-Type: x\r\nContent-Length: 2\r\n\r\n",
      "Content-Length: 2\r\nContent-Type: x\r\n\r\n",
      "Content-Length: abc\r\nContent-Length: 2\r\n\r\n",
  };
  for (const std::string& header : headers) {
    const std::string frame = header + "{}";
    std::deque<std::string> one_byte;
    for (const char c : frame + frame) one_byte.emplace_back(1, c);
    const Read read = read_all(std::move(one_byte));
    EXPECT_EQ(read.messages, (std::vector<Json>{Json::object(), Json::object()})) << header;
    EXPECT_EQ(read.failure, "") << header;
  }
}

TEST(DapChannel, FaultsAreReportedInTheReadersWords) {
  const std::string exact_header = "X: " + std::string(8192 - 3 - 2 - 21, 'a') + "\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(exact_header.size(), 8192u);
  const struct {
    std::deque<std::string> chunks;
    std::string message;
  } cases[] = {
      {{exact_header + "{}"}, ""},
      {{"X" + exact_header + "{}"}, "Header DAP excede o limite."},
      {{"Content-Length: 2\n\n{}" + std::string(9000, '\n')}, "Header DAP excede o limite."},
      {{"Content-Length: 2\r\n"}, "Header DAP truncado."},
      {{"X: \xff\r\nContent-Length: 2\r\n\r\n{}"}, "Header DAP não é UTF-8 válido."},
      {{" Content-Length: 2\r\n\r\n{}"}, "A mensagem DAP não possui Content-Length."},
      {{"Content-Length : 2\r\n\r\n{}"}, "A mensagem DAP não possui Content-Length."},
      {{"Content-Length: -2\r\n\r\n{}"}, "A mensagem DAP não possui Content-Length."},
      {{"Content-Length: 8388609\r\n\r\n"}, "A mensagem DAP excede o limite permitido."},
      {{"Content-Length: 5\r\n\r\n{}"}, "Ocorreu um erro inesperado."},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.chunks), c.message) << c.chunks.front().substr(0, 40);
  const std::string empty_body = read_failure({"Content-Length: 0\r\n\r\n"});
  EXPECT_EQ(empty_body.rfind("Mensagem DAP inválida: ", 0), 0u) << empty_body;
  const std::string not_json = read_failure({"Content-Length: 3\r\n\r\n{x}"});
  EXPECT_NE(not_json.find("line 1 column"), std::string::npos) << not_json;
}

TEST(DapChannel, LargestBodyIsReadAndWrittenWhole) {
  // A request whose body is exactly the limit: its arguments a JSON string
  // padded to fill it.
  const std::string frame_of_empty = R"({"arguments":"","command":"x","seq":1,"type":"request"})";
  const std::string text(kMaxDapMessageBytes - frame_of_empty.size(), 'a');
  const auto written = std::make_shared<std::string>();
  const auto channel = writing_channel(written);
  channel->send_request("x", Json(text), nullptr, kIgnore);
  EXPECT_EQ(written->rfind("Content-Length: 8388608\r\n\r\n{\"arguments\":\"aaa", 0), 0u);
  const Read read = read_all({*written});
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_EQ(read.messages[0]["arguments"], Json(text));
  EXPECT_EQ(read.failure, "");

  written->clear();
  try {
    channel->send_request("x", Json(text + "a"), nullptr, kIgnore);
    ADD_FAILURE() << "an oversized message was written";
  } catch (const rpc::FrameError& error) {
    EXPECT_EQ(dap_write_error(error).message, "A mensagem DAP excede o limite permitido.");
  }
  EXPECT_TRUE(written->empty());
}

TEST(DapChannel, WrittenObjectsHaveSortedKeys) {
  const auto written = std::make_shared<std::string>();
  writing_channel(written)->send_request("x", Json{{"b", 1}, {"a", 2}}, nullptr, kIgnore);
  EXPECT_EQ(*written,
            "Content-Length: 66\r\n\r\n"
            R"({"arguments":{"a":2,"b":1},"command":"x","seq":1,"type":"request"})");
}

}  // namespace
}  // namespace qv
