// quorvalent-headless: the whole back end on the in-process host, driven by
// JSON lines. A developer and test tool.
//
//   stdin:  {"id": any, "command": "name", "args": {...}, "window": "label"}
//   stdout: {"id": id, "ok": result} | {"id": id, "error": rejection}
//           {"event": "name", "window": "label or *", "payload": ...}
//
// "window" defaults to "main". The pseudo-commands "__open_window" and
// "__close_window" (args {"label": ...}) create and destroy windows. At the end
// of input the tool waits for the commands still running, then exits 0.
// `--wait NAME=MS` sets one of the application's named waits (a time limit, a
// pause) for this run; an unknown name ends the tool before it starts.
//
// The main loop reads standard input itself: a request is read and, for a
// synchronous command, answered on one thread, and each answer or event
// leaves in a single write.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/http/http_state.h"
#include "app/application.h"
#include "app/named_waits.h"
#include "codex/codex_manager.h"
#include "context/context_thread.h"
#include "desktop/single_instance.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/repeated_keys.h"
#include "json/write.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "platform/paths.h"
#include "report/submission.h"
#include "runtime/fd_io.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"
#include "runtime/named_thread.h"
#include "runtime/own_folder.h"
#include "runtime/task_pool.h"
#include "s3/config.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "state/app_state.h"

namespace {

// Answers and events come from every thread and leave whole and in order.
// A line sent while nobody writes, nothing waits and the output has been
// quiet for a moment is written by its sender at once: an answer or an event
// on its own costs no wake-up of another thread. Lines that come while
// another is being written, or close behind the last write, gather for a
// writer thread, which writes whatever has gathered since its last write: a
// task printing thousands of lines a second costs a few writes and wake-ups,
// not a system call or two per event. While lines keep coming, one waits at
// most kGatherTime for the next write. Only a write of several lines tells of
// such a run: after a single line the writer goes idle at once, so that lines
// that merely follow each other closely (a command's answer, then the event
// it leads to, each awaited by the reader) are not held back one gathering
// after another. Past kMaxPendingBytes, senders wait
// for the reader, so a slow reader holds memory bounded. Long strings of an
// answer (a file's base64 content) go out from where the answer holds them,
// not through a copy of the whole line: that line is written by its sender
// once the lines before it are out.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Whatever was sent is written before the tool ends.
  ~Output() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  void line(const qv::Json& value) {
    // A line longer than a part goes out part by part from another thread
    // while the rest is laid out; a shorter one, whole as before.
    std::optional<Stream> stream;
    const auto spare_text = [&stream] { return stream ? stream->spare_text() : std::string(); };
    qv::json::CompactPieces::in_batches(value, kStreamPartBytes, [&](qv::json::CompactPieces&& part, bool last) {
      if (stream) {
        stream->push(std::move(part), last);
        return;
      }
      if (!last) {
        stream.emplace(*this);
        stream->push(std::move(part), false);
        return;
      }
      const std::vector<std::string_view> pieces = part.pieces();
      if (pieces.size() == 1 && pieces.front().size() < kMaxPendingBytes) {
        enqueue(pieces.front());
        return;
      }
      std::vector<std::string_view> line = pieces;
      line.push_back("\n");
      write_after_pending(line);
    }, spare_text);
  }

  // Returns once every line sent before it is written. Lines a sender
  // writes itself are out when it returns; those left to the writer thread
  // are counted, so that lines sent after this call (a terminal's steady
  // output) do not hold it.
  void flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t sent = queued_bytes_;
    drained_.wait(lock, [&] { return written_bytes_ >= sent; });
  }

  // {"event","window","payload"}, the payload written as it was sent when it
  // came as text; a long one from where its sender holds it.
  void event(const qv::FakeHost::EventView& event) {
    thread_local std::string text;
    text.clear();
    text += "{\"event\":";
    qv::json::append_quoted(text, event.name);
    text += ",\"window\":";
    qv::json::append_quoted(text, event.window);
    text += ",\"payload\":";
    if (event.payload) {
      qv::json::append_compact(text, *event.payload);
    } else if (event.payload_json.size() >= qv::json::CompactPieces::kLentStringBytes) {
      const std::string_view line[] = {text, event.payload_json, "}\n"};
      write_after_pending(line);
      return;
    } else {
      text += event.payload_json;
    }
    text += '}';
    enqueue(text);
    if (text.capacity() > kKeptBytes) std::string().swap(text);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;
  // The parts a long line is written in: a pipe's worth.
  static constexpr std::size_t kStreamPartBytes = 1024 * 1024;

  // One long line written part by part on a thread of its own, once the
  // lines before it are out, while its sender lays out the parts after:
  // the output is the sender's from the first part to the line's end, as
  // for a line written whole by its sender.
  class Stream {
   public:
    explicit Stream(Output& output) : output_(output) {
      std::unique_lock lock(output_.mutex_);
      output_.drained_.wait(lock, [&] { return output_.pending_.empty() && !output_.writing_; });
      output_.writing_ = true;
      lock.unlock();
      try {
        writer_ = qv::NamedThread("qv-stdout-line", [this] { write_parts(); });
      } catch (...) {
        release();
        throw;
      }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // The whole line is out when its sender's lock is given up, or the parts
    // that came before a failure to lay out the rest, and a line end.
    ~Stream() {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      ready_.notify_one();
      writer_.join();
      release();
    }

    // Waits while kQueuedParts are queued: a part may hold text made for it
    // (a body's base64), which the sender lays out faster than a pipe takes
    // it, and a line of many such parts is then never held whole.
    void push(qv::json::CompactPieces&& part, bool last) {
      {
        std::unique_lock lock(mutex_);
        taken_.wait(lock, [&] { return parts_.size() < kQueuedParts; });
        parts_.push_back(std::move(part));
        closed_ = closed_ || last;
        ends_ = ends_ || last;
      }
      ready_.notify_one();
    }

    // The buffer of a part already written, for the part being laid out:
    // the parts of a long line go round a few buffers whose pages stay
    // in, instead of each faulting in a megabyte of fresh memory that goes
    // back to the system soon after. Empty when none is back yet.
    std::string spare_text() {
      std::lock_guard lock(mutex_);
      if (spare_.empty()) return {};
      std::string text = std::move(spare_.back());
      spare_.pop_back();
      return text;
    }

   private:
    void release() {
      std::unique_lock lock(output_.mutex_);
      output_.end_own_write(lock);
    }

    void write_parts() {
      std::unique_lock lock(mutex_);
      for (;;) {
        ready_.wait(lock, [&] { return !parts_.empty() || closed_; });
        if (parts_.empty()) {
          // The rest failed to lay out: the broken line still ends, so the
          // lines after it are read as lines of their own.
          if (!ends_) {
            lock.unlock();
            qv::write_all_fd(STDOUT_FILENO, std::string_view("\n"));
          }
          return;
        }
        qv::json::CompactPieces part = std::move(parts_.front());
        parts_.pop_front();
        const bool line_end = parts_.empty() && ends_;
        lock.unlock();
        taken_.notify_one();
        std::vector<std::string_view> pieces = part.pieces();
        if (line_end) pieces.push_back("\n");
        qv::write_all_fd(STDOUT_FILENO, pieces);
        std::string text = std::move(part).take_text();
        lock.lock();
        if (spare_.size() < kSpareParts) spare_.push_back(std::move(text));
      }
    }

    static constexpr std::size_t kQueuedParts = 1;
    // One for the part being laid out while another is queued.
    static constexpr std::size_t kSpareParts = kQueuedParts + 1;

    Output& output_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable taken_;
    std::deque<qv::json::CompactPieces> parts_;
    std::vector<std::string> spare_;
    // No part comes after those queued; `ends_`: the last of them ends the line.
    bool closed_ = false;
    bool ends_ = false;
    qv::NamedThread writer_;
  };

  static constexpr std::size_t kWakeBytes = 64 * 1024;
  // How long a busy writer gathers lines before writing them: the most a line
  // waits while others keep coming.
  static constexpr std::chrono::microseconds kGatherTime{100};
  // A line that follows the last write this closely is taken for part of a
  // run of lines and gathers; one that comes later (an answer, an event) is
  // written by its sender.
  static constexpr std::chrono::microseconds kQuietTime{20};
  // A line buffer grown beyond this by one long line is given back.
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  void enqueue(std::string_view text) {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes; });
    if (!writing_ && !gathering_ && pending_.empty() && Clock::now() - last_write_end_ >= kQuietTime) {
      const std::string_view line[] = {text, "\n"};
      write_own(lock, line);
      return;
    }
    // Started with the first line that has to wait, not with the tool.
    if (!started_) {
      writer_ = qv::NamedThread("qv-stdout", [this] { write_lines(); });
      started_ = true;
    }
    // An idle writer is woken at once, unless a sender's own write is under
    // way: that sender hands the line over when it is done. A busy writer
    // gathers lines for a moment on its own, so a fast run of lines is not
    // one wake-up per line; only a pipe's worth of them wakes it early.
    const bool wake =
        (writer_idle_ && !writing_ && pending_.empty()) || pending_.size() + text.size() >= kWakeBytes;
    pending_.append(text);
    pending_ += '\n';
    queued_bytes_ += text.size() + 1;
    ++pending_lines_;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // A line in pieces, written by its sender once the lines before it are out.
  void write_after_pending(std::span<const std::string_view> line) {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return pending_.empty() && !writing_; });
    write_own(lock, line);
  }

  // Writes one line, its pieces and line end in one gathered write (a reader
  // never wakes to a line without its end), on the sender's thread; lines sent
  // meanwhile are left to the writer thread.
  void write_own(std::unique_lock<std::mutex>& lock, std::span<const std::string_view> line) {
    writing_ = true;
    lock.unlock();
    qv::write_all_fd(STDOUT_FILENO, line);
    lock.lock();
    end_own_write(lock);
  }

  // Gives the output back after a sender's own write (`lock` held, and
  // released on return): lines sent meanwhile go to the writer thread.
  void end_own_write(std::unique_lock<std::mutex>& lock) {
    writing_ = false;
    last_write_end_ = Clock::now();
    const bool handed_over = !pending_.empty();
    lock.unlock();
    if (handed_over) ready_.notify_one();
    drained_.notify_all();
  }

  void write_lines() {
    std::string batch;
    std::unique_lock lock(mutex_);
    bool busy = false;
    for (;;) {
      if (busy) {
        // No sender writes while the writer gathers.
        gathering_ = true;
        ready_.wait_for(lock, kGatherTime, [&] { return pending_.size() >= kWakeBytes || stopping_; });
        gathering_ = false;
        // Nothing came meanwhile: the writer goes idle.
        busy = !pending_.empty();
        if (!busy) continue;
      } else {
        writer_idle_ = true;
        ready_.wait(lock, [&] { return (!pending_.empty() && !writing_) || stopping_; });
        writer_idle_ = false;
        if (pending_.empty()) return;
      }
      // A sender's own write that began in a pause of the writer ends first;
      // that sender then hands the waiting lines over.
      ready_.wait(lock, [&] { return !writing_; });
      busy = pending_lines_ > 1;
      pending_lines_ = 0;
      batch.swap(pending_);
      writing_ = true;
      lock.unlock();
      qv::write_all_fd(STDOUT_FILENO, batch);
      const std::size_t wrote = batch.size();
      batch.clear();
      lock.lock();
      written_bytes_ += wrote;
      writing_ = false;
      last_write_end_ = Clock::now();
      lock.unlock();
      drained_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  std::size_t pending_lines_ = 0;
  // Of the lines left to the writer thread: bytes given it, and written.
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t written_bytes_ = 0;
  // A write is under way, by a sender or by the writer thread.
  bool writing_ = false;
  bool writer_idle_ = false;
  bool gathering_ = false;
  bool stopping_ = false;
  bool started_ = false;
  Clock::time_point last_write_end_{};
  qv::NamedThread writer_;
};

// Splits what the main loop reads from a descriptor into lines. Empty lines
// are skipped; a last line without its newline counts at the end of input.
//
// Bytes are read straight into one buffer that grows with a long line (a
// request carrying a document of tens of megabytes). The buffer is a mapping
// of its own: growing it remaps its pages instead of copying the line. It
// takes ordinary pages (text/bulk_memory.h tells why not huge ones). The
// line is parsed from the buffer in place, and a buffer grown for one long
// line is given back once that line has been handled.
class LineReader {
 public:
  LineReader(int fd, std::function<void(std::string_view)> on_line, std::function<void()> on_end)
      : fd_(fd), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {}
  ~LineReader() {
    if (buffer_ != nullptr) ::munmap(buffer_, capacity_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Called by the loop when the descriptor is ready: one read, so the loop
  // never blocks on it.
  void on_ready() {
    if (capacity_ - size_ < kReadBytes && !resize_buffer(std::max(size_ + kReadBytes, capacity_ * 2))) {
      throw std::bad_alloc();
    }
    const ssize_t n = qv::read_retrying(fd_, buffer_ + size_, capacity_ - size_);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      // Only the new bytes are searched: a long request arriving in many
      // pieces is scanned once.
      std::size_t end = size_;
      size_ += static_cast<std::size_t>(n);
      const std::string_view pending(buffer_, size_);
      std::size_t start = 0;
      while ((end = pending.find('\n', end)) != std::string_view::npos) {
        if (end > start) on_line_(pending.substr(start, end - start));
        start = ++end;
      }
      consume(start);
      return;
    }
    // The end of input; a read error ends it the same way.
    if (size_ > 0) on_line_(std::string_view(buffer_, size_));
    consume(size_);
    on_end_();
  }

 private:
  // A multiple of the page size, as every capacity is.
  static constexpr std::size_t kReadBytes = 64 * 1024;
  // A buffer beyond this is given back once it holds no partial line.
  static constexpr std::size_t kKeptBytes = 1024 * 1024;

  bool resize_buffer(std::size_t capacity) {
    void* mapped = buffer_ == nullptr
                       ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : ::mremap(buffer_, capacity_, capacity, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) return false;
    buffer_ = static_cast<char*>(mapped);
    capacity_ = capacity;
    return true;
  }

  // Drops the first `count` bytes, keeping the partial line that follows.
  void consume(std::size_t count) {
    if (count == 0) return;
    size_ -= count;
    if (size_ > 0) std::memmove(buffer_, buffer_ + count, size_);
    // A failed shrink keeps the larger buffer.
    if (capacity_ > kKeptBytes && size_ < kKeptBytes / 2) (void)resize_buffer(kKeptBytes / 2);
  }

  int fd_;
  std::function<void(std::string_view)> on_line_;
  std::function<void()> on_end_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Counts requests read but not yet answered.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// A local S3-compatible server for tests: QV_TEST_S3_ENDPOINT (its base URL,
// buckets in the path) and QV_TEST_CA_FILE (the authority of its
// certificate). Only this tool reads them; the application never does.
std::shared_ptr<const qv::S3TestEndpoint> s3_test_endpoint_from_environment() {
  const char* endpoint = std::getenv("QV_TEST_S3_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') return nullptr;
  auto out = std::make_shared<qv::S3TestEndpoint>();
  out->base_url = endpoint;
  out->path_style = true;
  if (const char* ca = std::getenv("QV_TEST_CA_FILE")) out->extra_ca_file = ca;
  return out;
}

// A local stub of the bug-report form service for tests:
// QV_TEST_BUG_REPORT_URL (its https address) and QV_TEST_CA_FILE (the
// authority of its certificate). Only this tool reads them.
std::shared_ptr<const qv::BugReportEndpoint> bug_report_test_endpoint_from_environment() {
  const char* url = std::getenv("QV_TEST_BUG_REPORT_URL");
  if (url == nullptr || *url == '\0') return nullptr;
  auto out = std::make_shared<qv::BugReportEndpoint>();
  out->url = url;
  out->origin = "https://github.com";
  out->referer = "https://github.com/quorvalent/quorvalent";
  if (const char* ca = std::getenv("QV_TEST_CA_FILE")) out->extra_ca_file = ca;
  return out;
}

constexpr int kPipeBytes = 1024 * 1024;

qv::Json answer(const qv::Json& id, bool ok, qv::Json value) {
  qv::Json out = qv::Json::object();
  out["id"] = id;
  out[ok ? "ok" : "error"] = std::move(value);
  return out;
}

void handle_line(qv::App& app, qv::FakeHost& host, Output& output, InFlight& in_flight, std::string_view line) {
  in_flight.add();
  qv::json::Document document;
  try {
    document = qv::json::parse_document(line);
  } catch (const qv::json::Error& error) {
    output.line(answer(nullptr, false, std::string("invalid request: ") + error.what()));
    in_flight.done();
    return;
  }
  qv::Json& request = document.value;
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
    output.line(answer(nullptr, false, "invalid request: expected an object with a string \"command\""));
    in_flight.done();
    return;
  }
  // A repeated member of the request itself leaves it unclear which call was
  // meant: which command, whose answer, which arguments.
  if (const qv::json::DuplicateKey* repeated =
          qv::json::repeated_member(document.duplicates, {"id", "command", "args", "window"})) {
    output.line(answer(nullptr, false, "invalid request: duplicate field `" + repeated->key + "`"));
    in_flight.done();
    return;
  }
  const qv::Json id = request.value("id", qv::Json(nullptr));
  std::string command = request["command"].get<std::string>();
  // Moved out of the request: the arguments may carry tens of megabytes.
  qv::Json args = request.contains("args") ? std::move(request["args"]) : qv::Json::object();
  std::string window = "main";
  if (request.contains("window") && request["window"].is_string()) window = request["window"].get<std::string>();

  if (command == "__open_window" || command == "__close_window") {
    if (!args.is_object() || !args.contains("label") || !args["label"].is_string()) {
      output.line(answer(id, false, "invalid request: expected args {\"label\": string}"));
    } else {
      const std::string label = args["label"].get<std::string>();
      if (command == "__open_window") {
        host.open_window(label);
      } else {
        host.close_window(label);
      }
      output.line(answer(id, true, nullptr));
    }
    in_flight.done();
    return;
  }

  qv::Invocation invocation{command, std::move(args), std::move(window),
                            qv::json::duplicates_within(document.duplicates, "args")};
  const bool handled = qv::dispatch_invoke(app, std::move(invocation), [&output, &in_flight, id](bool ok, qv::Json value) {
    output.line(answer(id, ok, std::move(value)));
    in_flight.done();
  });
  if (!handled) {
    output.line(answer(id, false, qv::unknown_command_text(command)));
    in_flight.done();
  }
}

int usage() {
  std::fprintf(stderr, "usage: quorvalent-headless --data-dir DIR [--wait NAME=MS]... [--reset-colors] [PATH]\n");
  return 2;
}

// "NAME=MS": one of the application's named waits and its new length in
// milliseconds. Anything else is refused, so that a mistyped name never
// leaves a limit silently as it was.
std::optional<std::string> set_wait_from_option(std::string_view option) {
  const std::size_t equals = option.find('=');
  if (equals == std::string_view::npos) return "--wait expects NAME=MS";
  const std::string_view name = option.substr(0, equals);
  const std::string_view digits = option.substr(equals + 1);
  if (!qv::is_known_wait(name)) return "unknown wait: " + std::string(name);
  std::int64_t milliseconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || milliseconds < 0) {
    return "--wait " + std::string(name) + ": expected a whole number of milliseconds";
  }
  qv::override_wait(name, std::chrono::milliseconds(milliseconds));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  qv::configure_allocator();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> app_args{args.empty() ? std::string("quorvalent-headless") : args[0]};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return usage();
      data_dir = args[++i];
    } else if (args[i] == "--wait") {
      if (i + 1 >= args.size()) return usage();
      if (const auto refusal = set_wait_from_option(args[++i])) {
        std::fprintf(stderr, "quorvalent-headless: %s\n", refusal->c_str());
        return 2;
      }
    } else {
      app_args.push_back(args[i]);
    }
  }
  if (!data_dir) return usage();

  // Made for the user alone before the log folder inside it; one that is not
  // the user's own ends the tool before anything is written there.
  if (const qv::OwnFolder folder = qv::prepare_own_folder(*data_dir); !folder) {
    std::fprintf(stderr, "quorvalent-headless: %s\n", folder.failure.c_str());
    return 1;
  }
  // One tool or application on a data folder at a time, as the application
  // itself admits: a second one would write every store under the first.
  std::optional<qv::UniqueFd> data_lock;
  if (qv::single_instance_enabled()) {
    qv::DataFolderClaim claim = qv::claim_data_folder(*data_dir);
    if (!claim.lock) {
      std::fprintf(stderr, "quorvalent-headless: %s\n", claim.refusal.c_str());
      return 1;
    }
    data_lock = std::move(claim.lock);
  }
  qv::log::configure({.level = qv::log::Level::Info,
                      .console = qv::log::Console::Stderr,
                      .log_dir = qv::platform::log_dir(*data_dir)});

  Output output;
  InFlight in_flight;
  qv::FakeHost host(qv::FakeHost::LentEventSink([&output](const qv::FakeHost::EventView& event) { output.event(event); }));
  host.set_event_flush([&output] { output.flush(); });
  auto context = qv::context::build_startup_context();  // exits with status 101 on failure
  const auto owned_app = qv::make_application(host);
  qv::App& app = *owned_app;
  app.context = std::move(context);
  host.open_window(std::string(qv::kMainWindowLabel));
  if (!qv::start_application(app, {.startup_path = qv::find_startup_open_path(app_args),
                                   .reset_colors = qv::has_reset_colors_flag(app_args),
                                   .data_dir = data_dir})) {
    return 1;
  }
  app.state->set<const qv::S3TestEndpoint>(s3_test_endpoint_from_environment());
  if (const auto& endpoint = app.state->get<qv::CodexS3Endpoint>()) {
    endpoint->set(app.state->get<const qv::S3TestEndpoint>());
  }
  app.state->set<const qv::BugReportEndpoint>(bug_report_test_endpoint_from_environment());
  // A fake package registry for the agent runtime's updates.
  if (const char* registry = std::getenv("QV_TEST_NPM_REGISTRY");
      registry != nullptr && *registry != '\0' && app.state->get<qv::CodexManager>()) {
    qv::CodexRegistryEndpoint endpoint;
    endpoint.base_url = registry;
    if (const char* ca = std::getenv("QV_TEST_CA_FILE")) endpoint.extra_ca_file = ca;
    app.state->get<qv::CodexManager>()->set_registry(std::move(endpoint));
  }
  // The authority of the test services' certificates, trusted by the API
  // client's requests too; the application never reads this.
  if (const char* ca = std::getenv("QV_TEST_CA_FILE");
      ca != nullptr && *ca != '\0' && app.state->get<qv::ApiHttpState>()) {
    app.state->get<qv::ApiHttpState>()->trust_test_authority(ca);
  }

  // At the end of input the loop goes on serving the commands still running
  // (their window operations and posted work need it) until they are done.
  // Then the windows close, as the desktop's do when the user quits: each
  // area lets go of what a window started (debug adapters, language servers,
  // terminals), whose watchers would otherwise keep the pool busy for good.
  qv::NamedThread finisher;
  LineReader input(
      STDIN_FILENO, [&](std::string_view line) { handle_line(app, host, output, in_flight, line); },
      [&] {
        qv::main_thread().unwatch(STDIN_FILENO);
        finisher = qv::NamedThread("finisher", [&in_flight, &host] {
          in_flight.wait_idle();
          qv::call_on_main([&host] {
            for (const std::string& label : host.window_labels()) host.close_window(label);
          });
          qv::task_pool().wait_idle();
          qv::main_thread().quit();
        });
      });
  // Pipes of 1 MiB instead of 64 KiB: a request or an answer of tens of
  // megabytes then passes in a sixteenth of the reads, writes and wake-ups.
  // Not a pipe, or a system that refuses: it works as it is.
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
  qv::main_thread().watch_readable(STDIN_FILENO, [&input] { input.on_ready(); });
  qv::main_thread().run();
  finisher.join();
  qv::end_application(app);
  return 0;
}
