#include "rpc/connection.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "json/json.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "json/write_sorted.h"
#include "logging/log.h"
#include "rpc/pending.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "text/utf8.h"

namespace qv::rpc {
namespace {

// The standard JSON-RPC codes for a request nobody takes and for a handler
// that failed.
constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;

// A message refused by the connection's own rule, which ends the stream as
// its end would.
struct EndOfStream {};
// A message that does not parse, where that ends the stream.
struct InvalidMessage {
  std::string detail;
};

// Whether the text of `value` surely takes more than `budget` bytes: its
// strings and member names alone do (escapes and punctuation only add).
bool surely_longer(const Json& value, std::size_t& budget) {
  const auto take = [&](std::size_t size) {
    if (size >= budget) return true;
    budget -= size;
    return false;
  };
  if (value.is_string()) return take(value.get_ref<const std::string&>().size());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (take(key.size()) || surely_longer(member, budget)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (surely_longer(element, budget)) return true;
    }
    return false;
  }
  return take(1);
}

std::string method_of(const Json& message) {
  const auto method = message.find("method");
  return method != message.end() && method->is_string() ? method->get<std::string>() : std::string();
}

bool has_string(const Json& message, std::string_view key, std::string_view value) {
  const auto found = message.find(key);
  return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

}  // namespace

namespace detail {

// A message of the peer waiting for the message handler.
struct Inbound {
  Json message;
  Responder responder;
};

struct AnswerSlot {
  Json id;
  // The request's "command", in the debug adapters' shape.
  std::string command;
  std::atomic<bool> answered{false};
};

// Id 0 is never issued: it stands for a request that never went out.
using PendingReplies = PendingTable<std::uint64_t, ReplyHandler>;

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(std::unique_ptr<Transport> t, ConnectionOptions o)
      : transport(std::move(t)), options(std::move(o)), decoder(make_decoder(options.framing, options.max_message_bytes)) {}

  std::unique_ptr<Transport> transport;
  const ConnectionOptions options;
  std::unique_ptr<Decoder> decoder;
  // Cancelled by stop(): wakes the reader.
  CancellationToken stop_reading;

  std::mutex write_mutex;

  std::mutex mutex;
  std::condition_variable inbound_changed;
  // Also numbers the debug adapters' responses, which share the requests'
  // sequence.
  PendingReplies pending;
  std::deque<Inbound> inbound;
  // The message thread is running a handler.
  bool dispatching = false;
  bool closed = false;
  bool stopping = false;
  std::optional<FrameFault> end_fault;
  std::optional<EndReason> end_reason;
  std::optional<std::string> end_detail;
  // The frame of the message being written, kept from one message to the
  // next so that large messages reuse pages already in place.
  ContentLengthFrame scratch;

  MessageHandler on_message;
  InlineHandler on_inline;
  EndHandler on_end;
  SendFailureHandler on_send_failure;
  NamedThread reader;
  NamedThread dispatcher;

  // Notifications posted for the writer thread.
  std::mutex send_mutex;
  std::condition_variable send_ready;
  std::condition_variable send_room;
  std::deque<Json> send_queue;
  bool send_closed = false;
  // A posted notification is being written, by the writer thread or by its
  // sender; the next one waits for it.
  bool send_busy = false;
  // A notification its sender wrote failed: the writer thread reports it
  // (with the framing's error when it refused it), as for one it wrote.
  bool send_failed = false;
  std::optional<FrameError> send_refused;
  bool writer_started = false;
  NamedThread writer;

  void close_send_queue() {
    {
      std::lock_guard lock(send_mutex);
      send_closed = true;
      send_queue.clear();
    }
    send_ready.notify_all();
    send_room.notify_all();
  }

  bool post(Json message) {
    std::unique_lock lock(send_mutex);
    send_room.wait(lock, [&] { return send_closed || send_queue.size() < options.send_queue_capacity; });
    if (send_closed) return false;
    if (writer_started && send_queue.empty() && !send_busy) {
      // Nothing is ahead of it: a short message the peer has room for goes
      // out from here, which spares a wake-up of the writer thread on the
      // way of every keystroke of an editor.
      send_busy = true;
      lock.unlock();
      std::optional<FrameError> refused;
      const bool written = unless_refused([&] { return write_now(message); }, refused);
      lock.lock();
      send_busy = false;
      if (refused) {
        send_failed_with(std::move(refused));
      } else if (!written && !send_closed) {
        // The writer thread writes it, before those posted meanwhile.
        send_queue.push_front(std::move(message));
      }
      // The writer thread is woken only when it has something to do: those
      // posted meanwhile, this one, or its end, which waited for this write.
      if (!send_queue.empty() || send_closed) send_ready.notify_one();
      return true;
    }
    send_queue.push_back(std::move(message));
    lock.unlock();
    send_ready.notify_one();
    return true;
  }

  // The outcome of `write`, or false with the framing's refusal kept in
  // `refused`.
  template <class Write>
  static bool unless_refused(Write write, std::optional<FrameError>& refused) {
    try {
      return write();
    } catch (const FrameError& failure) {
      refused = failure;
      return false;
    }
  }

  // With send_mutex held: a write of a sender failed; nothing queued goes out
  // after it.
  void send_failed_with(std::optional<FrameError> refused) {
    send_failed = true;
    send_refused = std::move(refused);
    send_closed = true;
    send_queue.clear();
    send_ready.notify_all();
    send_room.notify_all();
  }

  // Writes a short message at once when the peer has room for it; false
  // when it goes to the writer thread instead: it is long, another write is
  // under way, the peer has no room now, or the write failed (which the
  // writer thread then finds and reports).
  bool write_now(const Json& message) {
    std::size_t budget = Transport::kWriteNowBytes;
    if (surely_longer(message, budget)) return false;
    std::string framed = frame_of(message);
    if (framed.size() > Transport::kWriteNowBytes) return false;
    // An answer being written may wait for the peer: the sender does not.
    std::unique_lock lock(write_mutex, std::try_to_lock);
    return lock.owns_lock() && transport->write_now(framed);
  }

  void write_loop() {
    for (;;) {
      Json message;
      {
        std::unique_lock lock(send_mutex);
        // A sender's write still running may yet fail, and that is reported
        // here.
        send_ready.wait(lock, [&] { return send_failed || (!send_busy && (send_closed || !send_queue.empty())); });
        if (send_failed) {
          std::optional<FrameError> refused = std::move(send_refused);
          lock.unlock();
          if (on_send_failure) on_send_failure(refused ? &*refused : nullptr);
          return;
        }
        if (send_closed) return;
        message = std::move(send_queue.front());
        send_queue.pop_front();
        send_busy = true;
      }
      send_room.notify_one();
      std::optional<FrameError> refused;
      const bool written = unless_refused([&] { return write_message(message); }, refused);
      {
        std::lock_guard lock(send_mutex);
        send_busy = false;
      }
      if (written) continue;
      close_send_queue();
      if (on_send_failure) on_send_failure(refused ? &*refused : nullptr);
      return;
    }
  }

  CallError closed_error() const { return CallError(CallFailure::Closed, 0, options.closed_text); }

  void serialize(const Json& message, std::string& out) const {
    if (options.sorted_members) {
      json::append_compact_sorted(out, message);
    } else {
      json::append_compact_sized(out, message);
    }
  }

  // A message with the connection's "jsonrpc" member, when it has one.
  Json new_message() const {
    Json message = Json::object();
    if (!options.jsonrpc_version.empty()) message["jsonrpc"] = options.jsonrpc_version;
    return message;
  }

  // The frame of one message. Throws FrameError for one the framing cannot
  // carry.
  std::string frame_of(const Json& message) const {
    std::string text;
    serialize(message, text);
    if (terminate_in_place(options.framing, text, options.max_message_bytes)) return text;
    std::string framed;
    encode(options.framing, framed, text, options.max_message_bytes);
    return framed;
  }

  bool write_message(const Json& message) {
    if (options.framing != Framing::ContentLength) {
      const std::string framed = frame_of(message);
      std::lock_guard lock(write_mutex);
      return transport->write(framed);
    }
    // The body is written once, straight into its frame.
    std::lock_guard lock(write_mutex);
    scratch.clear();
    serialize(message, scratch.body());
    return transport->write(scratch.finish(options.max_message_bytes));
  }

  // Takes the handler of a waiting request out, so only one outcome reaches it.
  std::optional<ReplyHandler> take_pending(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return pending.take(id);
  }

  void fail_pending(std::uint64_t id, const CallError& error) {
    if (auto handler = take_pending(id); handler && *handler) (*handler)(nullptr, &error);
  }

  // Fails every waiting request once the connection has ended.
  void end(EndReason reason) {
    PendingReplies::Entries orphans;
    EndHandler end_handler;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      end_reason = reason;
      orphans = pending.take_all();
      end_handler = on_end;
      inbound_changed.notify_all();
    }
    close_send_queue();
    const CallError error = closed_error();
    for (auto& [id, handler] : orphans) {
      if (handler) handler(nullptr, &error);
    }
    if (end_handler) end_handler(reason);
  }

  void handle_answer(std::uint64_t id, Json& message) {
    // None for a late answer to a request that timed out or was cancelled.
    if (std::optional<ReplyHandler> handler = take_pending(id)) answer_with(*handler, message);
  }

  void answer_with(const ReplyHandler& handler, Json& message) {
    if (!handler) return;
    if (const auto error = message.find("error");
        error != message.end() && (error->is_object() || options.any_error_member_fails)) {
      int code = -1;
      std::string text = options.remote_error_text;
      if (error->is_object()) {
        const auto code_member = error->find("code");
        const auto text_member = error->find("message");
        if (code_member != error->end() && code_member->is_number_integer()) code = code_member->get<int>();
        if (text_member != error->end() && text_member->is_string()) text = text_member->get<std::string>();
      }
      const CallError failure(CallFailure::Remote, code, text);
      handler(nullptr, &failure);
      return;
    }
    const auto result = message.find("result");
    if (result != message.end()) {
      handler(&*result, nullptr);
      return;
    }
    if (options.missing_result_fails) {
      const CallError failure(CallFailure::Remote, -1, options.remote_error_text);
      handler(nullptr, &failure);
      return;
    }
    Json missing = options.missing_result_is_null ? Json(nullptr) : Json::object();
    handler(&missing, nullptr);
  }

  bool dap() const { return options.shape == MessageShape::Dap; }

  void answer_dap(const ReplyHandler& handler, Json& message) {
    if (!handler) return;
    const auto success = message.find("success");
    if (success != message.end() && success->is_boolean() && success->get<bool>()) {
      handler(&message, nullptr);
      return;
    }
    const auto text = message.find("message");
    const CallError failure(CallFailure::Remote, 0,
                            text != message.end() && text->is_string() ? text->get<std::string>()
                                                                       : options.remote_error_text);
    handler(nullptr, &failure);
  }

  // A response to a waiting request is its answer; every other message goes
  // to the handlers, a request with a Responder.
  void handle_dap_message(Json& message) {
    if (has_string(message, "type", "response")) {
      if (const auto request_seq = json_int64_member(message, "request_seq"); request_seq && *request_seq > 0) {
        if (std::optional<ReplyHandler> handler = take_pending(static_cast<std::uint64_t>(*request_seq))) {
          answer_dap(*handler, message);
          return;
        }
      }
    }
    Responder responder;
    if (has_string(message, "type", "request")) {
      auto slot = std::make_shared<AnswerSlot>();
      slot->id = json_int64_member(message, "seq").value_or(0);
      if (const auto command = message.find("command"); command != message.end() && command->is_string()) {
        slot->command = command->get<std::string>();
      }
      responder = Responder(weak_from_this(), std::move(slot));
    }
    deliver(message, std::move(responder));
  }

  void handle_message(std::string_view text) {
    if (options.refuse_empty_messages && text.empty()) {
      throw FrameError(FrameFault::TooLarge, "mensagem vazia");
    }
    if (options.end_on_invalid_utf8 && !text::is_valid_utf8(text)) throw EndOfStream{};
    Json message;
    try {
      message = options.strict_json ? json::parse(text) : Json::parse(text);
    } catch (const std::exception& failure) {
      if (options.end_on_invalid_message) throw InvalidMessage{failure.what()};
      if (options.log_invalid_message_detail) {
        log::warn(options.log_target, options.invalid_message_log, {{"error", failure.what()}});
      } else {
        log::warn(options.log_target, options.invalid_message_log);
      }
      return;
    }
    if (!message.is_object()) return;
    if (dap()) {
      handle_dap_message(message);
      return;
    }
    const auto id = message.find("id");
    const auto method = message.find("method");
    const bool request_id = id != message.end() && (options.answers_by_id_first || !id->is_null());
    if (options.answers_by_id_first) {
      if (id != message.end() && id->is_number_unsigned()) {
        if (std::optional<ReplyHandler> handler = take_pending(id->get<std::uint64_t>())) {
          answer_with(*handler, message);
          return;
        }
      }
    } else if (method == message.end() || !method->is_string()) {
      if (id != message.end() && id->is_number_unsigned()) handle_answer(id->get<std::uint64_t>(), message);
      return;
    }
    Responder responder;
    if (request_id) {
      auto slot = std::make_shared<AnswerSlot>();
      slot->id = *id;
      responder = Responder(weak_from_this(), std::move(slot));
    }
    deliver(message, std::move(responder));
  }

  // Hands a message of the peer to the inline handler or the queue of the
  // message handler.
  void deliver(Json& message, Responder responder) {
    std::unique_lock lock(mutex);
    if (on_inline && inbound.empty() && !dispatching) {
      // Only this thread queues messages, so none can overtake this one
      // while the lock is released.
      lock.unlock();
      if (handle_inline(message, responder)) return;
      lock.lock();
    }
    inbound.push_back({std::move(message), std::move(responder)});
    // The message thread, woken with the lock let go, need not wait for it.
    lock.unlock();
    inbound_changed.notify_one();
  }

  bool handle_inline(Json& message, const Responder& responder) {
    try {
      return on_inline(message, responder);
    } catch (const std::exception& failure) {
      handler_failed(message, responder, failure);
      return true;
    }
  }

  void handler_failed(const Json& message, const Responder& responder, const std::exception& failure) {
    log::error(options.log_target, options.handler_failure_log,
               {{"method", method_of(message)}, {"error", failure.what()}});
    // The peer must not wait forever for an answer that will not come.
    if (responder) responder.reply_error(kInternalError, failure.what());
  }

  void read_loop() {
    std::string buffer(options.read_chunk_bytes, '\0');
    char* const chunk = buffer.data();
    EndReason reason = EndReason::PeerClosed;
    try {
      for (;;) {
        const ReadResult read = transport->read(chunk, buffer.size(), stop_reading);
        if (read.status == ReadResult::Status::Stopped) {
          reason = EndReason::Stopped;
          break;
        }
        if (read.status == ReadResult::Status::Failed) {
          log::warn(options.log_target, "falha ao ler o canal", {{"errno", read.error}});
          reason = EndReason::ReadFailed;
          break;
        }
        if (read.status == ReadResult::Status::End) {
          if (options.unterminated_end_is_refused && decoder->buffered() != 0) {
            throw FrameError(FrameFault::EndInsideBody, "o fluxo terminou dentro de uma mensagem");
          }
          if (auto last = decoder->finish()) handle_message(*last);
          break;
        }
        decoder->feed(std::string_view(chunk, read.size));
        while (auto message = decoder->next()) handle_message(*message);
      }
    } catch (const FrameError& failure) {
      log::warn(options.log_target, "mensagem recusada pelo enquadramento", {{"error", failure.what()}});
      reason = EndReason::BadFrame;
      std::lock_guard lock(mutex);
      end_fault = failure.fault();
    } catch (const EndOfStream&) {
      reason = EndReason::BadFrame;
    } catch (InvalidMessage& invalid) {
      reason = EndReason::InvalidMessage;
      std::lock_guard lock(mutex);
      end_detail = std::move(invalid.detail);
    }
    end(reason);
  }

  void dispatch_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      inbound_changed.wait(lock, [&] { return !inbound.empty() || stopping || closed; });
      if (inbound.empty()) {
        if (stopping || closed) return;
        continue;
      }
      Inbound next = std::move(inbound.front());
      inbound.pop_front();
      dispatching = true;
      lock.unlock();
      if (on_message) {
        try {
          on_message(next.message, next.responder);
        } catch (const std::exception& failure) {
          handler_failed(next.message, next.responder, failure);
        }
      } else if (next.responder) {
        next.responder.reply_error(kMethodNotFound, "Method not found");
      }
      lock.lock();
      dispatching = false;
    }
  }

  // Records and writes one request: its id, or 0 when it was failed at once
  // (the connection had ended) and `on_reply` already has the closed error.
  // A failed write fails the request with the closed error too, unless
  // `write_failed` is given: then it is set and `on_reply` is left uncalled.
  std::uint64_t request(std::string_view method, Json params, const Json& extra, ReplyHandler on_reply,
                        const std::function<void(std::uint64_t)>& on_id = nullptr, bool* write_failed = nullptr) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (!closed) id = pending.issue();
    }
    if (id == 0) {
      const CallError error = closed_error();
      if (on_reply) on_reply(nullptr, &error);
      return 0;
    }
    Json message = new_message();
    if (dap()) {
      message["seq"] = id;
      message["type"] = "request";
      message["command"] = method;
      message["arguments"] = std::move(params);
    } else {
      message["id"] = id;
      message["method"] = method;
      message["params"] = std::move(params);
    }
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items()) message[key] = value;
    }
    // Refused before the request is recorded, so nothing is left waiting.
    const std::string framed = frame_of(message);
    bool recorded = false;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        pending.add(id, std::move(on_reply));
        recorded = true;
      }
    }
    if (!recorded) {
      // Not recorded: the connection ended meanwhile.
      const CallError error = closed_error();
      on_reply(nullptr, &error);
      return 0;
    }
    if (on_id) on_id(id);
    bool written;
    {
      std::lock_guard lock(write_mutex);
      written = transport->write(framed);
    }
    if (!written) {
      if (write_failed) {
        *write_failed = take_pending(id).has_value();
      } else {
        fail_pending(id, closed_error());
      }
    }
    return id;
  }

  bool answer(AnswerSlot& slot, Json body, std::string_view member) {
    if (slot.answered.exchange(true)) return false;
    {
      std::lock_guard lock(mutex);
      if (closed && !(options.answer_after_end && !stopping)) return false;
    }
    Json message = new_message();
    if (dap()) {
      {
        std::lock_guard lock(mutex);
        message["seq"] = pending.issue();
      }
      message["type"] = "response";
      message["request_seq"] = slot.id;
      message["command"] = slot.command;
      if (member == "error") {
        message["success"] = false;
        message["message"] = std::move(body["message"]);
      } else {
        message["success"] = true;
        message["body"] = std::move(body);
      }
    } else if (options.sorted_answer_members && member < std::string_view("id")) {
      message[std::string(member)] = std::move(body);
      message["id"] = slot.id;
    } else {
      message["id"] = slot.id;
      message[std::string(member)] = std::move(body);
    }
    try {
      return write_message(message);
    } catch (const FrameError& failure) {
      log::warn(options.log_target, "resposta recusada pelo enquadramento", {{"error", failure.what()}});
      return false;
    }
  }
};

}  // namespace detail

bool Responder::reply(const Json& result) const {
  const auto connection = connection_.lock();
  return connection && slot_ && connection->answer(*slot_, result, "result");
}

bool Responder::reply_error(int code, std::string_view message) const {
  const auto connection = connection_.lock();
  if (!connection || !slot_) return false;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  return connection->answer(*slot_, std::move(error), "error");
}

Connection::Connection(std::unique_ptr<Transport> transport, ConnectionOptions options)
    : state_(std::make_shared<detail::ConnectionState>(std::move(transport), std::move(options))) {}

Connection::~Connection() {
  stop();
  state_->reader.join();
  state_->dispatcher.join();
  state_->writer.join();
}

void Connection::set_message_handler(MessageHandler handler) { state_->on_message = std::move(handler); }
void Connection::set_inline_handler(InlineHandler handler) { state_->on_inline = std::move(handler); }
void Connection::set_end_handler(EndHandler handler) { state_->on_end = std::move(handler); }
void Connection::set_send_failure_handler(SendFailureHandler handler) {
  state_->on_send_failure = std::move(handler);
}

void Connection::start() {
  const std::string& name = state_->options.name;
  state_->reader = NamedThread(name + "-read", [state = state_] { state->read_loop(); });
  state_->dispatcher = NamedThread(name + "-events", [state = state_] { state->dispatch_loop(); });
  if (state_->options.send_queue_capacity > 0) {
    state_->writer = NamedThread(name + "-write", [state = state_] { state->write_loop(); });
    std::lock_guard lock(state_->send_mutex);
    state_->writer_started = true;
  }
}

bool Connection::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::optional<EndReason> Connection::end_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_reason;
}

std::optional<std::string> Connection::end_detail() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_detail;
}

std::optional<FrameFault> Connection::end_fault() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_fault;
}

void Connection::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->inbound_changed.notify_all();
  }
  state_->stop_reading.cancel();
  state_->close_send_queue();
  state_->transport->close();
  state_->reader.join();
  // Reading never started, or this runs on the reading thread itself.
  state_->end(EndReason::Stopped);
}

void Connection::send_request(std::string_view method, Json params, const Json& extra, ReplyHandler on_reply) {
  state_->request(method, std::move(params), extra, std::move(on_reply));
}

bool Connection::try_send_request(std::string_view method, Json params, const Json& extra, ReplyHandler on_reply) {
  bool write_failed = false;
  state_->request(method, std::move(params), extra, std::move(on_reply), nullptr, &write_failed);
  return !write_failed;
}

Json Connection::call(std::string_view method, Json params, const Json& extra,
                      std::optional<std::chrono::milliseconds> timeout, const CancellationToken* cancel,
                      const std::function<void(std::uint64_t)>& on_id) {
  struct Outcome {
    std::optional<Json> result;
    std::optional<CallError> error;
  };
  const auto cancelled = [] { return CallError(CallFailure::Cancelled, 0, "requisição cancelada"); };
  if (cancel && cancel->is_cancelled()) throw cancelled();
  auto [promise, future] = OneShot<Outcome>::make();
  const std::uint64_t id = state_->request(
      method, std::move(params), extra,
      [promise = promise](Json* result, const CallError* error) {
        Outcome outcome;
        // The answer is this call's alone: its tree moves, not copied.
        if (result) outcome.result = std::move(*result);
        if (error) outcome.error = *error;
        promise.set(std::move(outcome));
      },
      on_id);
  CancelRegistration on_cancel;
  if (cancel && id != 0) {
    on_cancel = cancel->on_cancel([state = state_, id, cancelled] { state->fail_pending(id, cancelled()); });
  }
  std::optional<Outcome> outcome = future.wait_for(timeout.value_or(state_->options.call_timeout.get()));
  on_cancel.reset();
  if (!outcome) {
    // A late answer finds nothing waiting and is dropped.
    state_->take_pending(id);
    throw CallError(CallFailure::TimedOut, -1, fmt::format("sem resposta para {}", method));
  }
  if (outcome->error) throw *outcome->error;
  return std::move(*outcome->result);
}

bool Connection::notify(std::string_view method, Json params) {
  if (state_->dap()) throw std::logic_error("a debug adapter takes no notifications");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
  }
  Json message = state_->new_message();
  message["method"] = method;
  message["params"] = std::move(params);
  return state_->write_message(message);
}

}  // namespace qv::rpc

namespace qv::rpc {

bool Connection::post(std::string_view method, Json params) {
  if (state_->dap()) throw std::logic_error("a debug adapter takes no notifications");
  if (state_->options.send_queue_capacity == 0) return notify(method, std::move(params));
  Json message = state_->new_message();
  message["method"] = method;
  message["params"] = std::move(params);
  return state_->post(std::move(message));
}

}  // namespace qv::rpc
