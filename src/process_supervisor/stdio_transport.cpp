#include "process_supervisor/stdio_transport.h"

#include <cerrno>

namespace qv {

StdioTransport::StdioTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

rpc::ReadResult StdioTransport::read(char* buffer, std::size_t size, const CancellationToken& stop) {
  if (stop.is_cancelled()) return {rpc::ReadResult::Status::Stopped, 0, 0};
  if (!reader_) return {rpc::ReadResult::Status::End, 0, 0};
  try {
    const std::size_t n = reader_->read(std::span<char>(buffer, size));
    if (n == 0) return {rpc::ReadResult::Status::End, 0, 0};
    return {rpc::ReadResult::Status::Data, n, 0};
  } catch (const std::exception&) {
    return {rpc::ReadResult::Status::Failed, 0, EIO};
  }
}

bool StdioTransport::write(std::string_view bytes) {
  {
    std::lock_guard lock(close_mutex_);
    if (closed_ || !writer_) return false;
  }
  try {
    writer_->write_all(bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool StdioTransport::write_now(std::string_view bytes) {
  {
    std::lock_guard lock(close_mutex_);
    if (closed_ || !writer_) return false;
  }
  try {
    return writer_->write_now(bytes);
  } catch (const std::exception&) {
    return false;
  }
}

// The writer is not closed under a write that may be running: the process's
// own stop ends its input, and a write waiting on it fails then.
void StdioTransport::close() {
  std::lock_guard lock(close_mutex_);
  closed_ = true;
}

}  // namespace qv
