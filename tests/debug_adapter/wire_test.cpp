// The adapter's framed messages read from stream chunks of any size, the
// reader's refusals in its own words, and the writer's limit.
#include "debug_adapter/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "errors/app_error.h"
#include "json/json.h"
#include "process_supervisor/supervisor.h"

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
  void write_all(std::string_view bytes) override { written.append(bytes); }
  void close() override {}
  std::string written;
};

std::string read_failure(std::deque<std::string> chunks) {
  ChunksReader source(std::move(chunks));
  DapMessageReader reader(source);
  try {
    while (reader.read()) {
    }
  } catch (const AppError& error) {
    return error.message;
  }
  return "";
}

TEST(DapWire, HeadersAreReadInAnyCaseAndPieceSize) {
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
    ChunksReader source(std::move(one_byte));
    DapMessageReader reader(source);
    EXPECT_EQ(reader.read(), Json::object()) << header;
    EXPECT_EQ(reader.read(), Json::object()) << header;
    EXPECT_EQ(reader.read(), std::nullopt) << header;
  }
}

TEST(DapWire, FaultsAreReportedInTheReadersWords) {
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

TEST(DapWire, LargestBodyIsReadAndWrittenWhole) {
  // A JSON string whose body is exactly the limit.
  const std::string text(kMaxDapMessageBytes - 2, 'a');
  StringWriter sink;
  write_dap_message(sink, Json(text));
  EXPECT_EQ(sink.written.rfind("Content-Length: 8388608\r\n\r\n\"", 0), 0u);
  ChunksReader source({sink.written});
  DapMessageReader reader(source);
  EXPECT_EQ(reader.read(), Json(text));

  StringWriter refused;
  try {
    write_dap_message(refused, Json(text + "a"));
    ADD_FAILURE() << "an oversized message was written";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "A mensagem DAP excede o limite permitido.");
  }
  EXPECT_TRUE(refused.written.empty());
}

TEST(DapWire, WrittenObjectsHaveSortedKeys) {
  StringWriter sink;
  write_dap_message(sink, Json{{"type", "request"}, {"seq", 1}, {"command", "x"}, {"arguments", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(sink.written,
            "Content-Length: 66\r\n\r\n"
            R"({"arguments":{"a":2,"b":1},"command":"x","seq":1,"type":"request"})");
}

}  // namespace
}  // namespace qv
