#include "devtools/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "json/write.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/oneshot.h"

namespace qv::devtools {
namespace {

const char* const kClosedText = "conexão com o Chromium encerrada";

}  // namespace

struct Connection::State {
  int write_fd = -1;
  int read_fd = -1;
  int stop_fd = -1;

  std::mutex write_mutex;

  std::mutex mutex;
  std::condition_variable events_changed;
  std::unordered_map<std::uint64_t, ReplyHandler> pending;
  std::uint64_t next_id = 1;
  std::deque<Event> events;
  // The event thread is running a handler.
  bool dispatching = false;
  bool closed = false;
  bool stopping = false;

  EventHandler on_event;
  InlineEventHandler on_inline_event;
  std::function<void()> on_closed;
  std::thread reader;
  std::thread dispatcher;

  ~State() {
    for (int fd : {write_fd, read_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool write_all(std::string_view bytes) {
    std::lock_guard lock(write_mutex);
    // A browser gone away must end in EPIPE, not in the death of the process.
    SigpipeGuard guard;
    return write_all_fd(write_fd, bytes) == 0;
  }

  // Fails every waiting command once the browser's end is gone.
  void mark_closed() {
    std::unordered_map<std::uint64_t, ReplyHandler> orphans;
    std::function<void()> closed_handler;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      orphans.swap(pending);
      closed_handler = on_closed;
      events_changed.notify_all();
    }
    const ProtocolError error(0, kClosedText);
    for (auto& [id, handler] : orphans) {
      if (handler) handler(nullptr, &error);
    }
    if (closed_handler) closed_handler();
  }

  void handle_message(std::string_view text) {
    Json message;
    try {
      message = Json::parse(text);
    } catch (const std::exception& failure) {
      log::warn(log::kDevtools, "mensagem inválida do Chromium", {{"error", failure.what()}});
      return;
    }
    if (!message.is_object()) return;
    if (const auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
      ReplyHandler handler;
      {
        std::lock_guard lock(mutex);
        const auto it = pending.find(id->get<std::uint64_t>());
        if (it == pending.end()) return;
        handler = std::move(it->second);
        pending.erase(it);
      }
      if (!handler) return;
      if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
        const ProtocolError failure(error->value("code", -1), error->value("message", std::string("erro")));
        handler(nullptr, &failure);
      } else {
        static const Json kEmpty = Json::object();
        const auto result = message.find("result");
        handler(result != message.end() ? &*result : &kEmpty, nullptr);
      }
      return;
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    Event event;
    event.method = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
    if (auto session = message.find("sessionId"); session != message.end() && session->is_string()) {
      event.session_id = session->get<std::string>();
    }
    std::unique_lock lock(mutex);
    if (on_inline_event && events.empty() && !dispatching) {
      // Only this thread queues events, so none can overtake this one while
      // the lock is released.
      lock.unlock();
      if (handle_inline(event)) return;
      lock.lock();
    }
    events.push_back(std::move(event));
    events_changed.notify_one();
  }

  bool handle_inline(const Event& event) {
    try {
      return on_inline_event(event);
    } catch (const std::exception& failure) {
      log::error(log::kDevtools, "falha ao tratar evento do Chromium",
                 {{"method", event.method}, {"error", failure.what()}});
      return true;
    }
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = read_retrying(read_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = buffer.find('\0', start);
        if (end == std::string::npos) break;
        handle_message(std::string_view(buffer).substr(start, end - start));
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    mark_closed();
  }

  void dispatch_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      events_changed.wait(lock, [&] { return !events.empty() || stopping || closed; });
      if (events.empty()) {
        if (stopping || closed) return;
        continue;
      }
      Event event = std::move(events.front());
      events.pop_front();
      dispatching = true;
      lock.unlock();
      if (on_event) {
        try {
          on_event(event);
        } catch (const std::exception& failure) {
          log::error(log::kDevtools, "falha ao tratar evento do Chromium",
                     {{"method", event.method}, {"error", failure.what()}});
        }
      }
      lock.lock();
      dispatching = false;
    }
  }
};

Connection::Connection(int write_fd, int read_fd) : state_(std::make_shared<State>()) {
  state_->write_fd = write_fd;
  state_->read_fd = read_fd;
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Connection::~Connection() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->events_changed.notify_all();
  }
  signal_wake_fd(state_->stop_fd);
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->dispatcher.joinable()) {
    if (state_->dispatcher.get_id() == std::this_thread::get_id()) {
      state_->dispatcher.detach();
    } else {
      state_->dispatcher.join();
    }
  }
}

void Connection::set_event_handler(EventHandler handler) { state_->on_event = std::move(handler); }

void Connection::set_inline_event_handler(InlineEventHandler handler) {
  state_->on_inline_event = std::move(handler);
}

void Connection::set_closed_handler(std::function<void()> handler) { state_->on_closed = std::move(handler); }

void Connection::start() {
  state_->reader = std::thread([state = state_] { state->read_loop(); });
  state_->dispatcher = std::thread([state = state_] { state->dispatch_loop(); });
}

bool Connection::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void Connection::send(std::string_view method, Json params, std::string_view session_id, ReplyHandler on_reply) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      id = state_->next_id++;
      state_->pending.emplace(id, std::move(on_reply));
    }
  }
  if (id == 0) {
    const ProtocolError error(0, kClosedText);
    if (on_reply) on_reply(nullptr, &error);
    return;
  }
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = json::write_compact(message);
  text.push_back('\0');
  if (!state_->write_all(text)) {
    ReplyHandler handler;
    {
      std::lock_guard lock(state_->mutex);
      const auto it = state_->pending.find(id);
      if (it != state_->pending.end()) {
        handler = std::move(it->second);
        state_->pending.erase(it);
      }
    }
    const ProtocolError error(0, kClosedText);
    if (handler) handler(nullptr, &error);
  }
}

Json Connection::call(std::string_view method, Json params, std::string_view session_id,
                      std::optional<std::chrono::milliseconds> timeout) {
  struct Outcome {
    std::optional<Json> result;
    std::optional<ProtocolError> error;
  };
  auto [promise, future] = OneShot<Outcome>::make();
  send(method, std::move(params), session_id, [promise = promise](const Json* result, const ProtocolError* error) {
    Outcome outcome;
    if (result) outcome.result = *result;
    if (error) outcome.error = *error;
    promise.set(std::move(outcome));
  });
  std::optional<Outcome> outcome = future.wait_for(timeout.value_or(kCallTimeout.get()));
  if (!outcome) throw ProtocolError(-1, fmt::format("sem resposta do Chromium para {}", method));
  if (outcome->error) throw *outcome->error;
  return std::move(*outcome->result);
}

}  // namespace qv::devtools
