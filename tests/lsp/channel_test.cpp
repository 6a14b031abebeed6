// A language server's message channel: what it accepts and refuses of the
// server's Content-Length frames whatever the pieces the bytes arrive in, and
// what it puts on the wire.
#include <gtest/gtest.h>

#include <span>

#include "errors/app_error.h"
#include "lsp/channel.h"
#include "process_supervisor/stdio_transport.h"
#include "runtime/oneshot.h"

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
  explicit StringWriter(std::string& written, bool fail = false, std::function<void()> on_write = nullptr)
      : written_(written), fail_(fail), on_write_(std::move(on_write)) {}
  void write_all(std::string_view bytes) override {
    if (fail_) throw std::runtime_error("broken pipe");
    written_ += bytes;
    if (on_write_) on_write_();
  }
  void close() override {}

 private:
  std::string& written_;
  bool fail_;
  std::function<void()> on_write_;
};

// Every message the stream holds, then "end" or the error's message.
std::vector<std::string> read_all(const std::string& stream, std::size_t piece, bool fail_at_end = false) {
  std::string unused;
  rpc::Connection channel(std::make_unique<StdioTransport>(std::make_unique<ScriptedReader>(stream, piece, fail_at_end),
                                                           std::make_unique<StringWriter>(unused)),
                          lsp_connection_options());
  std::vector<std::string> out;
  channel.set_inline_handler([&](Json& message, const rpc::Responder&) {
    out.push_back(message.dump());
    return true;
  });
  auto [ended, end] = OneShot<rpc::EndReason>::make();
  channel.set_end_handler([ended = ended](rpc::EndReason reason) { ended.set(reason); });
  channel.start();
  const std::optional<rpc::EndReason> reason = end.wait_for(std::chrono::seconds(30));
  if (!reason) return {"no end"};
  const std::optional<AppError> error = lsp_channel_end_error(*reason, channel.end_fault());
  out.push_back(error ? error->message : "end");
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
      // Any JSON value is a message of the framing; the channel ignores
      // those that are not objects and reads on.
      {"Content-Length: 3\r\n\r\n[1]Content-Length: 2\r\n\r\n42Content-Length: 7\r\n\r\n" + body, {body, "end"}},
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
  EXPECT_EQ(read_all(header_of(8192) + "{}", 4096), (std::vector<std::string>{"{}", "end"}));
  EXPECT_EQ(read_all(header_of(8193) + "{}", 4096),
            (std::vector<std::string>{"O cabeçalho LSP é inválido ou excessivo."}));
}

TEST(LspFrames, LargestBodyIsReadAndAFailedReadIsInternal) {
  std::string big = "{\"a\":\"" + std::string(8388600, 'x') + "\"}";
  EXPECT_EQ(read_all("Content-Length: 8388608\r\n\r\n" + big, 65536).size(), 2u);
  EXPECT_EQ(read_all("Content-Length: 7\r\n\r\n{\"a\"", 3, true), (std::vector<std::string>{kInternal}));
}

// Reads nothing until released, so the channel stays open meanwhile.
class HeldReader final : public ByteReader {
 public:
  explicit HeldReader(OneShot<bool>::Future release) : release_(std::move(release)) {}
  std::size_t read(std::span<char>) override {
    release_.wait_for(std::chrono::seconds(60));
    return 0;
  }

 private:
  OneShot<bool>::Future release_;
};

// What one notification puts on the wire, or the error of its refusal.
std::string written_frame(Json params, bool fail = false) {
  std::string written;
  auto [release, held] = OneShot<bool>::make();
  auto [failed, failure] = OneShot<std::string>::make();
  rpc::ConnectionOptions options = lsp_connection_options();
  options.send_queue_capacity = 4;
  rpc::Connection channel(std::make_unique<StdioTransport>(std::make_unique<HeldReader>(std::move(held)),
                                                           std::make_unique<StringWriter>(written, fail, [&, writes = 0]() mutable {
                                                             if (++writes == 2) failed.set("written");
                                                           })),
                          options);
  channel.set_send_failure_handler([failed = failed](const rpc::FrameError* refused) {
    failed.set(refused ? lsp_write_error(*refused).message : std::string("write failed"));
  });
  channel.start();
  std::string out = "refused";
  if (channel.post("m", std::move(params))) {
    // The queue is written in order: a second message shows the first done.
    channel.post("done", Json::object());
    const std::optional<std::string> outcome = failure.wait_for(std::chrono::seconds(30));
    if (!outcome) {
      out = "no outcome";
    } else if (*outcome == "written") {
      out = written.substr(0, written.rfind("Content-Length: "));
    } else {
      out = *outcome;
    }
  }
  release.set(true);
  return out;
}

TEST(LspFrames, WrittenFramesAreCompactWithSortedMembers) {
  EXPECT_EQ(written_frame(Json{{"a", 1}}),
            "Content-Length: 47\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":1}}");
  Json nested = Json::object();
  nested["b"] = Json{{"z", 1}, {"y", Json::array({Json{{"d", 1}, {"c", 2}}})}};
  nested["a"] = "é";
  EXPECT_EQ(written_frame(nested), "Content-Length: 82\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":"
                                   "{\"a\":\"é\",\"b\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":1}}}");

  // The body limit counts the compact text: the envelope's 42 bytes plus
  // 8,388,566 is exactly at it, one more byte is refused before anything is
  // written.
  EXPECT_EQ(written_frame(Json(std::string(8388566, 'x'))).size(),
            std::string("Content-Length: 8388608\r\n\r\n").size() + 8388608);
  EXPECT_EQ(written_frame(Json(std::string(8388567, 'x'))), "A mensagem LSP excede o limite permitido.");
  EXPECT_EQ(written_frame(Json{{"a", 1}}, true), "write failed");
}

}  // namespace
}  // namespace qv
