// The adapter's outside bytes: its standard output read as framed messages,
// handed out in chunks whose sizes the input's first byte sets, and every
// message read through the stack and variables readers. Each must answer or
// refuse with an AppError, never crash, and keep its caps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "debug_adapter/records.h"
#include "debug_adapter/wire.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "process_supervisor/supervisor.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ChunkReader source(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  qv::DapMessageReader reader(source);
  try {
    while (const auto message = reader.read()) {
      std::vector<qv::DebugStackFrame> frames = qv::collect_dap_stack_frames(*message);
      if (frames.size() > qv::kMaxDapFramesLooked) std::abort();
      qv::keep_frames_inside_workspace(frames, "/w");
      const auto variables = qv::parse_dap_variables(7, *message);
      if (variables.size() > qv::kMaxDapVariables) std::abort();
      std::vector<qv::DebugVariable> held;
      qv::store_child_variables(held, 7, variables);
      for (const auto& variable : held) {
        if (variable.name.size() > qv::kMaxDapVariableName || variable.id.size() != 32) std::abort();
      }
    }
  } catch (const qv::AppError&) {
  }
  return 0;
}
