// A message channel over a byte stream: requests go out with ids and their
// answers are matched back in any order, each waited for within a time limit
// and until a cancellation; the peer's notifications and its own requests
// are delivered in arrival order to one handler on a thread of their own (so
// it may itself wait for answers), and a request of the peer is answered
// through its Responder. Messages that need no such wait may be taken on the
// reading thread instead, saving a hand-over between threads. When the
// stream ends (the peer closed it, a read or a frame failed, or stop()),
// every request still waiting fails with the one closed error.
//
// Messages are JSON objects in one of two shapes. JSON-RPC: a request
// {"id", "method", "params", ...}, an answer {"id", "result"} or
// {"id", "error": {"code", "message"}}, a notification
// {"method", "params", ...} and a request of the peer
// {"id", "method", "params", ...}. Debug adapters (MessageShape::Dap): a
// request {"seq", "type": "request", "command", "arguments", ...} numbered
// by "seq", its answer {"type": "response", "request_seq", "success",
// "message", "body", ...}, the peer's {"type": "event", ...} and its own
// requests {"seq", "type": "request", "command", ...}, answered with
// {"type": "response", "request_seq", "seq", "command", "success", ...}.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "rpc/framing.h"
#include "rpc/transport.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"

namespace qv::rpc {

enum class CallFailure {
  Remote,     // the peer answered with an error; code() is its code
  Closed,     // the connection ended before an answer
  TimedOut,   // no answer within the time limit
  Cancelled,  // the caller's token was cancelled first
};

class CallError : public std::runtime_error {
 public:
  CallError(CallFailure failure, int code, const std::string& message)
      : std::runtime_error(message), failure_(failure), code_(code) {}
  CallFailure failure() const { return failure_; }
  int code() const { return code_; }

 private:
  CallFailure failure_;
  int code_;
};

enum class MessageShape { JsonRpc, Dap };

enum class EndReason {
  PeerClosed,  // the peer ended its stream
  ReadFailed,
  BadFrame,    // the peer sent a frame the framing refuses
  Stopped,     // stop() or the end of the Connection
  // A message that is not JSON (only with end_on_invalid_message).
  InvalidMessage,
};

namespace detail {
struct ConnectionState;
struct AnswerSlot;
}  // namespace detail

// Answers one request of the peer. Copies share the request: the first
// answer goes out, later ones are ignored. Empty for a notification. In the
// debug adapters' shape reply() sends a successful response with the result
// as its "body", reply_error() a failed one with the text as its "message"
// (the code is not sent), each numbered by the connection's next "seq".
class Responder {
 public:
  Responder() = default;
  explicit operator bool() const { return slot_ != nullptr; }
  // False when nothing was sent: answered already, not a request, or the
  // connection has ended.
  bool reply(const Json& result) const;
  bool reply_error(int code, std::string_view message) const;

 private:
  friend struct detail::ConnectionState;
  Responder(std::weak_ptr<detail::ConnectionState> connection, std::shared_ptr<detail::AnswerSlot> slot)
      : connection_(std::move(connection)), slot_(std::move(slot)) {}

  std::weak_ptr<detail::ConnectionState> connection_;
  std::shared_ptr<detail::AnswerSlot> slot_;
};

// A notification or request of the peer, with the whole message; the handler
// may move members out of it.
using MessageHandler = std::function<void(Json& message, const Responder& responder)>;
// Runs on the reading thread, only while no earlier message is waiting for or
// running in the message handler, so messages keep their order. Returns true
// for a message it has handled; any other goes on, unchanged, to the message
// handler. Keep it short and never call() from it.
using InlineHandler = std::function<bool(Json& message, const Responder& responder)>;
// Gets the result or the error of one request; in the debug adapters' shape
// the result is the whole response, and a response whose "success" is not
// true is a CallFailure::Remote error with its "message" (remote_error_text
// when it has none). Runs on the reading thread (or
// on the caller's when the request cannot go out): keep it short and never
// call() from it. The result is the handler's own: it may move it out.
using ReplyHandler = std::function<void(Json* result, const CallError* error)>;
using EndHandler = std::function<void(EndReason reason)>;
// A queued notification could not be written: `refused` is the framing's
// error for one it cannot carry, else null for a failed write. Runs on the
// writer thread; nothing queued is written after it.
using SendFailureHandler = std::function<void(const FrameError* refused)>;

struct ConnectionOptions {
  // Names the connection's threads ("<name>-read", "<name>-events").
  std::string name = "rpc";
  Framing framing = Framing::ContentLength;
  // In the debug adapters' shape a response that answers no waiting request
  // goes on to the handlers like the peer's events, with an empty Responder;
  // JSON-RPC drops such an answer. notify() and post() are JSON-RPC only.
  MessageShape shape = MessageShape::JsonRpc;
  // How many bytes one read of the transport asks for at most.
  std::size_t read_chunk_bytes = 65536;
  // The largest message read or written.
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  // How long call() waits for an answer when the caller gives no limit.
  NamedWait call_timeout{"rpc.call_timeout", std::chrono::seconds(30)};
  // The texts of the connection's errors and log records.
  std::string closed_text = "conexão encerrada";
  std::string log_target = "tervanel_osmeki_lib::rpc";
  std::string invalid_message_log = "mensagem inválida";
  std::string handler_failure_log = "falha ao tratar mensagem";
  // The text of an error answer that carries no message of its own.
  std::string remote_error_text = "erro";
  // An "error" member of any type makes the answer a failure, not only an
  // object.
  bool any_error_member_fails = false;
  // An answer without "result" gives null instead of an empty object.
  bool missing_result_is_null = false;
  // An answer with neither "result" nor "error" is a failure
  // (CallFailure::Remote with remote_error_text).
  bool missing_result_fails = false;
  // Bytes left after the last whole message when the stream ends refuse the
  // stream (FrameFault::EndInsideBody), even where the framing would take
  // them as a last message.
  bool unterminated_end_is_refused = false;
  // Whether the warning about a message that does not parse carries the
  // parser's error, which quotes the message's own bytes.
  bool log_invalid_message_detail = true;
  // A message that is not valid UTF-8 ends the connection, as the end of the
  // stream does, instead of being skipped.
  bool end_on_invalid_utf8 = false;
  // Answers to the peer's requests are written with their members in
  // ascending order of name ("error" before "id") instead of "id" first.
  bool sorted_answer_members = false;
  // Answers to the peer's requests are still written after its output has
  // ended, while the way in stays open (until stop()).
  bool answer_after_end = false;
  // Every message is written with the members of each of its objects in
  // ascending byte order of their names (peers that read sorted maps).
  bool sorted_members = false;
  // When not empty, every message written carries "jsonrpc" with this value.
  std::string jsonrpc_version;
  // A message whose "id" is that of a waiting request is its answer, even
  // when it also names a method; any other message with an "id" member (of
  // any type, null included, with or without a method) is a request of the
  // peer. Otherwise a message with a method is a request or a notification,
  // and one without is an answer.
  bool answers_by_id_first = false;
  // Messages are read by the strict reader (json/parse.h): no nesting past
  // its depth limit, the house's rules for numbers and repeated keys.
  bool strict_json = false;
  // A message that is not one JSON value ends the connection
  // (EndReason::InvalidMessage) instead of being skipped.
  bool end_on_invalid_message = false;
  // When not zero, post() queues notifications, at most this many waiting,
  // for a writer thread of the connection ("<name>-write") that writes them
  // in order.
  std::size_t send_queue_capacity = 0;
  // An empty message is refused as a frame out of the size range
  // (FrameFault::TooLarge), ending the connection.
  bool refuse_empty_messages = false;
};

class Connection {
 public:
  Connection(std::unique_ptr<Transport> transport, ConnectionOptions options);
  // stop(), then waits for both threads.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // These three before start().
  void set_message_handler(MessageHandler handler);
  void set_inline_handler(InlineHandler handler);
  // Runs once when the connection ends (on the reading thread, or on the
  // thread of stop() when reading never started), after the waiting requests
  // have failed.
  void set_end_handler(EndHandler handler);
  void set_send_failure_handler(SendFailureHandler handler);
  void start();

  // Sends a request and returns at once; `on_reply`, when given, gets the
  // answer. `extra` is an object whose members follow "params" in the
  // request, or null. A connection already ended answers with the closed
  // error. Throws FrameError, before anything is sent, for a request the
  // framing cannot carry (over the size limit).
  void send_request(std::string_view method, Json params, const Json& extra, ReplyHandler on_reply);
  // As send_request, except when the transport fails to write the request:
  // then false, with nothing left waiting and `on_reply` never called.
  bool try_send_request(std::string_view method, Json params, const Json& extra, ReplyHandler on_reply);
  // Sends a request and waits for its result: throws CallError for an error
  // answer, the end of the connection, no answer within `timeout` (the
  // connection's call_timeout when absent) or `cancel` fired. A token
  // cancelled already sends nothing. Throws FrameError like send_request.
  // `on_id`, when given, learns the request's id before it is written.
  Json call(std::string_view method, Json params, const Json& extra,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt, const CancellationToken* cancel = nullptr,
            const std::function<void(std::uint64_t id)>& on_id = nullptr);
  // Sends a notification; false when it could not be written. Throws
  // FrameError like send_request.
  bool notify(std::string_view method, Json params);
  // Queues a notification for the writer thread (send_queue_capacity),
  // waiting while the queue is full; false (nothing queued) once the
  // connection has ended or a queued message failed, also while waiting.
  bool post(std::string_view method, Json params);

  bool closed() const;
  // Why the framing refused the stream, once the connection has ended with
  // EndReason::BadFrame for a frame fault (set before the end handler runs).
  std::optional<FrameFault> end_fault() const;
  // Why the connection ended; none while it is open. Set before the
  // requests still waiting fail, so a caller woken by the closed error finds
  // it.
  std::optional<EndReason> end_reason() const;
  // The parser's error for the message that ended the connection with
  // EndReason::InvalidMessage (set before the end handler runs).
  std::optional<std::string> end_detail() const;
  // Ends the connection: reading stops, the writing side is closed and the
  // requests still waiting fail with the closed error. Messages already
  // queued are still delivered. Idempotent.
  void stop();

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace qv::rpc
