// The adapter's outside bytes: its standard output read by the adapter's
// message channel (framing, JSON bodies, responses matched to three requests
// waiting for them, events and the adapter's own requests), handed out in
// chunks whose sizes the input's first byte sets, and every message read
// through the stack and variables readers. Each must be taken or end the
// channel with one of its errors, never crash, and keep its caps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "debug_adapter/channel.h"
#include "debug_adapter/records.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "process_supervisor/stdio_transport.h"
#include "process_supervisor/supervisor.h"
#include "runtime/oneshot.h"

namespace {

class ChunkReader final : public qv::ByteReader {
 public:
  ChunkReader(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::size_t read(std::span<char> buffer) override {
    const std::size_t n = std::min({bytes_.size(), buffer.size(), chunk_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

class NullWriter final : public qv::ByteWriter {
 public:
  void write_all(std::string_view) override {}
  void close() override {}
};

void require(bool holds) {
  if (!holds) std::abort();
}

void read_records(const qv::Json& message) {
  std::vector<qv::DebugStackFrame> frames = qv::collect_dap_stack_frames(message);
  require(frames.size() <= qv::kMaxDapFramesLooked);
  qv::keep_frames_inside_workspace(frames, "/w");
  const auto variables = qv::parse_dap_variables(7, message);
  require(variables.size() <= qv::kMaxDapVariables);
  std::vector<qv::DebugVariable> held;
  qv::store_child_variables(held, 7, variables);
  for (const auto& variable : held) {
    require(variable.name.size() <= qv::kMaxDapVariableName && variable.id.size() == 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  qv::rpc::Connection channel(
      std::make_unique<qv::StdioTransport>(
          std::make_unique<ChunkReader>(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk),
          std::make_unique<NullWriter>()),
      qv::dap_connection_options());
  channel.set_inline_handler([](qv::Json& message, const qv::rpc::Responder& responder) {
    require(message.is_object());
    read_records(message);
    if (responder) responder.reply_error(0, "recusado");
    return true;
  });
  auto [promise, future] = qv::OneShot<bool>::make();
  channel.set_end_handler([&channel, promise = promise](qv::rpc::EndReason reason) {
    const std::optional<qv::AppError> error =
        qv::dap_channel_end_error(reason, channel.end_fault(), channel.end_detail());
    require(!error || !error->message.empty());
    promise.set(true);
  });
  // Requests 1 to 3 wait for their answers, so responses to them are matched.
  int outcomes = 0;
  for (int i = 0; i < 3; ++i) {
    channel.send_request("threads", qv::Json::object(), nullptr,
                         [&outcomes](const qv::Json* response, const qv::rpc::CallError* error) {
                           require((response == nullptr) != (error == nullptr));
                           if (response) read_records(*response);
                           ++outcomes;
                         });
  }
  channel.start();
  require(future.wait_for(std::chrono::seconds(60)).value_or(false));
  // The end answered every request that was still waiting.
  require(outcomes == 3);
  return 0;
}
