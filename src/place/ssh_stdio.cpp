#include "place/ssh_stdio.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/named_thread.h"
#include "ssh/connection.h"

namespace qv {
namespace {

enum class Stream { Out, Err };

// Shared by the two transports and the process's control; the last of them
// to go joins the reading thread.
class SshStdioCore {
 public:
  SshStdioCore(RemoteCommand command, CancellationToken stop)
      : command_(std::move(command)),
        stop_(std::move(stop)),
        wake_(stop_.on_cancel([this] { wake_all(); })),
        reader_("ssh-stdio", [this] { pump(); }) {}

  ~SshStdioCore() {
    stop_.cancel();
    reader_.join();
  }

  rpc::ReadResult read(Stream which, char* buffer, std::size_t size, const CancellationToken& caller) {
    auto woken = caller.on_cancel([this] { wake_all(); });
    std::unique_lock lock(mutex_);
    Buffer& stream = buffer_of(which);
    changed_.wait(lock, [&] { return !stream.bytes.empty() || stream.ended || caller.is_cancelled(); });
    if (stream.bytes.empty()) {
      if (caller.is_cancelled()) return {rpc::ReadResult::Status::Stopped, 0, 0};
      return {rpc::ReadResult::Status::End, 0, 0};
    }
    const std::size_t n = std::min(size, stream.bytes.size());
    std::copy_n(stream.bytes.begin(), n, buffer);
    stream.bytes.erase(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    changed_.notify_all();
    return {rpc::ReadResult::Status::Data, n, 0};
  }

  bool write(std::string_view bytes) {
    if (stop_.is_cancelled() || input_closed_) return false;
    try {
      command_.channel().write(bytes, kNoDeadline, &input_done_);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // End of input; a write waiting for room gives up.
  void close() {
    if (input_closed_.exchange(true)) return;
    input_done_.cancel();
    if (stop_.is_cancelled()) return;
    try {
      command_.channel().send_eof();
    } catch (const std::exception&) {
    }
  }

  // Starts the stop without waiting for it.
  void request_stop() { stop_.cancel(); }

  // Stops the remote group and waits until that is done.
  void stop_and_wait() {
    stop_.cancel();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
  }

 private:
  struct Buffer {
    std::string bytes;
    bool ended = false;
  };

  Buffer& buffer_of(Stream which) { return which == Stream::Out ? out_ : err_; }

  void wake_all() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // Queues `bytes` on the stream, waiting while it is full. False once the
  // process is being stopped.
  bool deliver(Stream which, std::string bytes) {
    std::unique_lock lock(mutex_);
    Buffer& stream = buffer_of(which);
    changed_.wait(lock, [&] { return stream.bytes.size() < kSshStdioStreamBuffer || stop_.is_cancelled(); });
    if (stop_.is_cancelled()) return false;
    stream.bytes.append(bytes);
    changed_.notify_all();
    return true;
  }

  void pump() {
    for (;;) {
      std::optional<ChannelMessage> message;
      try {
        message = command_.recv(kNoDeadline, &stop_);
      } catch (const std::exception&) {
        break;
      }
      if (!message) break;
      bool more = true;
      if (message->kind == ChannelMessage::Kind::Data) {
        more = deliver(Stream::Out, std::move(message->bytes));
      } else if (message->kind == ChannelMessage::Kind::ExtendedData) {
        more = deliver(Stream::Err, std::move(message->bytes));
      } else if (message->kind == ChannelMessage::Kind::Eof || message->kind == ChannelMessage::Kind::Close) {
        break;
      }
      if (!more) break;
    }
    {
      std::lock_guard lock(mutex_);
      out_.ended = true;
      err_.ended = true;
      changed_.notify_all();
    }
    // A command that ended costs nothing here; one still running has its
    // group killed over a second channel.
    // The streams may end before the command does: wait for the owner to give
    // the process up, so that whatever it left running is stopped with it.
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_.is_cancelled(); });
    }
    command_.stop();
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  RemoteCommand command_;
  CancellationToken stop_;
  // Cancelled by close() and by a stop: wakes a write waiting for room.
  CancellationToken input_done_ = stop_.child();
  std::mutex mutex_;
  std::condition_variable changed_;
  Buffer out_;
  Buffer err_;
  std::atomic<bool> input_closed_{false};
  bool finished_ = false;
  CancelRegistration wake_;
  NamedThread reader_;
};

class SshStdioTransport final : public rpc::Transport {
 public:
  SshStdioTransport(std::shared_ptr<SshStdioCore> core, Stream which) : core_(std::move(core)), which_(which) {}
  // Whoever drops the stream that speaks with the process is done with it.
  ~SshStdioTransport() override {
    if (which_ == Stream::Out) core_->request_stop();
  }

  rpc::ReadResult read(char* buffer, std::size_t size, const CancellationToken& stop) override {
    return core_->read(which_, buffer, size, stop);
  }
  bool write(std::string_view bytes) override { return which_ == Stream::Out && core_->write(bytes); }
  void close() override {
    if (which_ == Stream::Out) core_->close();
  }

 private:
  std::shared_ptr<SshStdioCore> core_;
  Stream which_;
};

class SshStdioControl final : public StdioProcess::Control {
 public:
  explicit SshStdioControl(std::shared_ptr<SshStdioCore> core) : core_(std::move(core)) {}
  void stop() noexcept override { core_->stop_and_wait(); }

 private:
  std::shared_ptr<SshStdioCore> core_;
};

}  // namespace

StdioProcess ssh_stdio_process(RemoteCommand command, CancellationToken stop) {
  auto core = std::make_shared<SshStdioCore>(std::move(command), std::move(stop));
  return StdioProcess(std::make_unique<SshStdioTransport>(core, Stream::Out),
                      std::make_unique<SshStdioTransport>(core, Stream::Err),
                      std::make_unique<SshStdioControl>(core));
}

}  // namespace qv
