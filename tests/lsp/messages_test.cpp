// Language-server messages in Content-Length frames: what the reader accepts
// and refuses whatever the pieces the bytes arrive in, and what the writer
// puts on the wire.
#include <gtest/gtest.h>

#include <span>

#include "errors/app_error.h"
#include "lsp/messages.h"
#include "process_supervisor/supervisor.h"

namespace qv {
namespace {

// Hands out the bytes in pieces of at most `piece` bytes; throws once they
// run out when `fail_at_end`.
class ScriptedReader final : public ByteReader {
 public:
  ScriptedReader(std::string bytes, std::size_t piece, bool fail_at_end = false)
      : bytes_(std::move(bytes)), piece_(piece), fail_at_end_(fail_at_end) {}
  std::size_t read(std::span<char> buffer) override {
    if (at_ == bytes_.size() && fail_at_end_) throw std::runtime_error("read failed");
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  bool fail_at_end_;
  std::size_t at_ = 0;
};

class StringWriter final : public ByteWriter {
 public:
  void write_all(std::string_view bytes) override {
    if (fail) throw std::runtime_error("broken pipe");
    written += bytes;
  }
  void close() override {}
  std::string written;
  bool fail = false;
};

// Every message the stream holds, then "end" or the error's message.
std::vector<std::string> read_all(const std::string& stream, std::size_t piece, bool fail_at_end = false) {
  ScriptedReader source(stream, piece, fail_at_end);
  LspMessageReader reader(source);
  std::vector<std::string> out;
  try {
    while (std::optional<Json> message = reader.read()) out.push_back(message->dump());
    out.push_back("end");
  } catch (const AppError& error) {
    out.push_back(error.message);
  }
  return out;
}

constexpr const char* kInternal = "Ocorreu um erro inesperado.";

TEST(LspFrames, HeadersBodiesAndRefusals) {
  struct Case {
    std::string stream;
    std::vector<std::string> expected;
  };
  const std::string body = R"({"a":1})";
  const Case cases[] = {
      {"", {"end"}},
      {"Content-Length: 7\r\n\r\n" + body, {body, "end"}},
      {"CONTENT-LENGTH:7\r\n\r\n" + body + "content-length:  +007\t\r\n\r\n" + body, {body, body, "end"}},
      {"Content-Type: x\r\nContent-Length: 7\r\nContent-Length: 99\r\n\r\n" + body, {body, "end"}},
      {"Content-Length: -7\r\nContent-Length: 1e1\r\nContent-Length: 7 x\r\nContent-Length: 7\r\n\r\n" + body,
       {body, "end"}},
      {"Content-Length : 7\r\n\r\n" + body, {"A mensagem LSP não possui Content-Length."}},
      {" Content-Length: 7\r\n\r\n" + body, {"A mensagem LSP não possui Content-Length."}},
      {"Content-Length: 7\n\n" + body + std::string(8200, ' '), {"O cabeçalho LSP é inválido ou excessivo."}},
      {"Content-Length: 7\r\nX: \xff\r\n\r\n" + body, {"O cabeçalho LSP não é UTF-8 válido."}},
      {"Content-Length: 0\r\n\r\n", {"O corpo da mensagem LSP excede o limite permitido."}},
      {"Content-Length: 8388609\r\n\r\n", {"O corpo da mensagem LSP excede o limite permitido."}},
      {"Content-Length: 14\r\n\r\n  {\"a\":1}  \n  ", {body, "end"}},
      {"Content-Length: 14\r\n\r\n{\"a\":1}{\"b\":2}", {"O servidor enviou JSON-RPC inválido."}},
      {"Content-Length: 6\r\n\r\n{\"a\":1", {"O servidor enviou JSON-RPC inválido."}},
      {"Content-Length: 3\r\n\r\n[1]Content-Length: 2\r\n\r\n42", {"[1]", "42", "end"}},
      {"Content-Le", {kInternal}},
      {"Content-Length: 7\r\n\r\n{\"a\"", {kInternal}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8192}}) {
      EXPECT_EQ(read_all(c.stream, piece), c.expected) << c.stream.substr(0, 60) << " in pieces of " << piece;
    }
  }
}

TEST(LspFrames, HeaderLimitIsInclusiveOfItsTerminator) {
  const std::string filler_line = "X-Filler: ";
  auto header_of = [&](std::size_t total) {
    std::string header = "Content-Length: 2\r\n" + filler_line;
    header.append(total - header.size() - 4, 'f');
    return header + "\r\n\r\n";
  };
  EXPECT_EQ(read_all(header_of(8192) + "42", 4096), (std::vector<std::string>{"42", "end"}));
  EXPECT_EQ(read_all(header_of(8193) + "42", 4096),
            (std::vector<std::string>{"O cabeçalho LSP é inválido ou excessivo."}));
}

TEST(LspFrames, LargestBodyIsReadAndAFailedReadIsInternal) {
  std::string big = "\"" + std::string(8388606, 'x') + "\"";
  EXPECT_EQ(read_all("Content-Length: 8388608\r\n\r\n" + big, 65536).size(), 2u);
  EXPECT_EQ(read_all("Content-Length: 7\r\n\r\n{\"a\"", 3, true), (std::vector<std::string>{kInternal}));
}

TEST(LspFrames, WrittenFramesAreCompactWithSortedMembers) {
  StringWriter sink;
  write_lsp_message(sink, Json{{"a", 1}});
  EXPECT_EQ(sink.written, "Content-Length: 7\r\n\r\n{\"a\":1}");
  sink.written.clear();
  Json nested = Json::object();
  nested["b"] = Json{{"z", 1}, {"y", Json::array({Json{{"d", 1}, {"c", 2}}})}};
  nested["a"] = "é";
  write_lsp_message(sink, nested);
  EXPECT_EQ(sink.written, "Content-Length: 42\r\n\r\n{\"a\":\"é\",\"b\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":1}}");

  // The body limit counts the compact text: "" plus 8,388,606 bytes is
  // exactly at it, one more byte is refused before anything is written.
  sink.written.clear();
  write_lsp_message(sink, Json(std::string(8388606, 'x')));
  EXPECT_EQ(sink.written.size(), std::string("Content-Length: 8388608\r\n\r\n").size() + 8388608);
  sink.written.clear();
  try {
    write_lsp_message(sink, Json(std::string(8388607, 'x')));
    ADD_FAILURE() << "an oversized message was written";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "A mensagem LSP excede o limite permitido.");
  }
  EXPECT_TRUE(sink.written.empty());

  sink.fail = true;
  try {
    write_lsp_message(sink, Json{{"a", 1}});
    ADD_FAILURE() << "a failed write passed";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
  }
}

}  // namespace
}  // namespace qv
