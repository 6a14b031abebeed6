// A supervised process's standard streams as the byte stream of a message
// channel (rpc::Transport): its output read through its ByteReader, its
// input written through its ByteWriter, either of which may be absent (a
// reader of its standard error alone). A read waits for the process itself:
// it ends with the process's output, so stopping the process wakes it, and
// close() refuses later writes without closing the process's input under a
// write in progress.
#pragma once

#include <memory>
#include <mutex>

#include "process_supervisor/supervisor.h"
#include "rpc/transport.h"

namespace qv {

class StdioTransport final : public rpc::Transport {
 public:
  StdioTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer);

  rpc::ReadResult read(char* buffer, std::size_t size, const CancellationToken& stop) override;
  bool write(std::string_view bytes) override;
  bool write_now(std::string_view bytes) override;
  void close() override;

 private:
  std::unique_ptr<ByteReader> reader_;
  std::unique_ptr<ByteWriter> writer_;
  std::mutex close_mutex_;
  bool closed_ = false;
};

}  // namespace qv
