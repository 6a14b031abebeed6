// A client of the Chrome DevTools protocol over a pair of pipes: commands go
// out as NUL-terminated JSON messages, answers and events come back the same
// way. Answers are matched to their command by id; events are handed, in the
// order they arrived, to one handler on a thread of their own, so a handler
// may itself wait for answers with call(). Events that need no such wait may
// be taken on the reading thread instead, saving a hand-over between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "rpc/connection.h"
#include "runtime/waits.h"

namespace qv::devtools {

// An error answer of the browser, or the end of the connection (code 0).
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct Event {
  std::string method;
  Json params;
  // The session the event belongs to; empty for the browser's own.
  std::string session_id;
};

using EventHandler = std::function<void(const Event& event)>;
// Runs on the reading thread, only while no earlier event is waiting for or
// running in the event handler, so events keep their order. Returns true for
// an event it has handled; any other goes on to the event handler. Keep it
// short and never call() from it.
using InlineEventHandler = std::function<bool(const Event& event)>;
// Runs on the reading thread: keep it short and never call() from it.
using ReplyHandler = std::function<void(const Json* result, const ProtocolError* error)>;

// A command whose failure is an ordinary outcome for its caller: the result,
// or the text of the ProtocolError it met.
struct CallOutcome {
  std::optional<Json> result;
  std::string error;
  explicit operator bool() const { return result.has_value(); }
};

// One command of a batch sent by Connection::call_all().
struct Command {
  std::string_view method;
  Json params = Json::object();
  std::string_view session_id = {};
};

inline constexpr NamedWait kCallTimeout{"devtools.call_timeout", std::chrono::seconds(30)};
// The largest message taken from or sent to the browser; answers carrying
// page content (screenshots, response bodies) stay far below it.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024 * 1024;

class Connection {
 public:
  // Takes both descriptors over: commands are written to `write_fd`,
  // messages read from `read_fd`.
  Connection(int write_fd, int read_fd);
  // Stops both threads; commands still waiting fail as closed.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // These three before start().
  void set_event_handler(EventHandler handler);
  void set_inline_event_handler(InlineEventHandler handler);
  // Runs once when the browser's end goes away (on the reading thread).
  void set_closed_handler(std::function<void()> handler);
  void start();

  // Sends a command and returns at once; `on_reply`, when given, gets the
  // answer. A connection already closed answers with the closed error.
  void send(std::string_view method, Json params = Json::object(), std::string_view session_id = {},
            ReplyHandler on_reply = {});
  // Sends a command and waits for its result; throws ProtocolError for an
  // error answer, a closed connection or no answer within `timeout`.
  Json call(std::string_view method, Json params = Json::object(), std::string_view session_id = {},
            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Writes every command at once, in order, and then waits for all their
  // answers, so a batch costs one round trip instead of one per command.
  // The results come back in the commands' order; the first command (in
  // that order) that failed or got no answer within `timeout` throws its
  // ProtocolError once the rest have been waited for.
  std::vector<Json> call_all(std::vector<Command> commands,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // call_all() with each command's outcome as a value, for a batch whose
  // commands fail in different ways.
  std::vector<CallOutcome> try_call_all(std::vector<Command> commands,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // call() with its failure as a value rather than a ProtocolError.
  CallOutcome try_call(std::string_view method, Json params = Json::object(), std::string_view session_id = {});

  bool closed() const;

 private:
  std::vector<std::variant<Json, ProtocolError>> run_batch(std::vector<Command> commands,
                                                           std::optional<std::chrono::milliseconds> timeout);
  std::unique_ptr<rpc::Connection> rpc_;
};

}  // namespace qv::devtools
