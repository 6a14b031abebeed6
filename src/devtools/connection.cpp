#include "devtools/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/oneshot.h"
#include "runtime/unique_fd.h"

namespace qv::devtools {
namespace {

const char* const kClosedText = "conexão com o Chromium encerrada";

rpc::ConnectionOptions options() {
  rpc::ConnectionOptions out;
  out.name = "devtools";
  out.framing = rpc::Framing::NulTerminated;
  out.max_message_bytes = kMaxMessageBytes;
  out.call_timeout = kCallTimeout;
  out.closed_text = kClosedText;
  out.log_target = std::string(log::kDevtools);
  out.invalid_message_log = "mensagem inválida do Chromium";
  out.handler_failure_log = "falha ao tratar evento do Chromium";
  return out;
}

// The event a message of the browser carries; its params are moved out.
Event take_event(Json& message) {
  Event event;
  event.method = message["method"].get<std::string>();
  if (const auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
  if (const auto session = message.find("sessionId"); session != message.end() && session->is_string()) {
    event.session_id = session->get<std::string>();
  }
  return event;
}

ProtocolError protocol_error(const rpc::CallError& error) {
  if (error.failure() == rpc::CallFailure::Remote) return ProtocolError(error.code(), error.what());
  return ProtocolError(0, kClosedText);
}

Json session_member(std::string_view session_id) {
  if (session_id.empty()) return nullptr;
  return Json{{"sessionId", session_id}};
}

}  // namespace

Connection::Connection(int write_fd, int read_fd)
    : rpc_(std::make_unique<rpc::Connection>(
          std::make_unique<rpc::FdTransport>(UniqueFd(read_fd), UniqueFd(write_fd)), options())) {}

Connection::~Connection() = default;

void Connection::set_event_handler(EventHandler handler) {
  rpc_->set_message_handler([handler = std::move(handler)](Json& message, const rpc::Responder&) {
    if (!handler) return;
    const Event event = take_event(message);
    handler(event);
  });
}

void Connection::set_inline_event_handler(InlineEventHandler handler) {
  if (!handler) {
    rpc_->set_inline_handler({});
    return;
  }
  rpc_->set_inline_handler([handler = std::move(handler)](Json& message, const rpc::Responder&) {
    const bool had_params = message.contains("params");
    Event event = take_event(message);
    if (handler(event)) return true;
    // Handed on to the event thread as it came.
    if (had_params) message["params"] = std::move(event.params);
    return false;
  });
}

void Connection::set_closed_handler(std::function<void()> handler) {
  if (!handler) {
    rpc_->set_end_handler({});
    return;
  }
  rpc_->set_end_handler([handler = std::move(handler)](rpc::EndReason) { handler(); });
}

void Connection::start() { rpc_->start(); }

bool Connection::closed() const { return rpc_->closed(); }

void Connection::send(std::string_view method, Json params, std::string_view session_id, ReplyHandler on_reply) {
  rpc::ReplyHandler forward;
  if (on_reply) {
    forward = [on_reply](const Json* result, const rpc::CallError* error) {
      if (error) {
        const ProtocolError failure = protocol_error(*error);
        on_reply(nullptr, &failure);
      } else {
        on_reply(result, nullptr);
      }
    };
  }
  try {
    rpc_->send_request(method, std::move(params), session_member(session_id), std::move(forward));
  } catch (const rpc::FrameError& refused) {
    const ProtocolError failure(-1, refused.what());
    if (on_reply) on_reply(nullptr, &failure);
  }
}

Json Connection::call(std::string_view method, Json params, std::string_view session_id,
                      std::optional<std::chrono::milliseconds> timeout) {
  try {
    return rpc_->call(method, std::move(params), session_member(session_id), timeout);
  } catch (const rpc::CallError& error) {
    if (error.failure() == rpc::CallFailure::TimedOut) {
      throw ProtocolError(-1, fmt::format("sem resposta do Chromium para {}", method));
    }
    throw protocol_error(error);
  } catch (const rpc::FrameError& refused) {
    throw ProtocolError(-1, refused.what());
  }
}

std::vector<std::variant<Json, ProtocolError>> Connection::run_batch(std::vector<Command> commands,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
  using Outcome = std::variant<Json, ProtocolError>;
  std::vector<OneShot<Outcome>::Future> answers;
  answers.reserve(commands.size());
  for (Command& command : commands) {
    auto [promise, future] = OneShot<Outcome>::make();
    send(command.method, std::move(command.params), command.session_id,
         [promise = std::move(promise)](const Json* result, const ProtocolError* error) {
           if (error) {
             promise.set(Outcome(std::in_place_index<1>, *error));
           } else {
             promise.set(Outcome(std::in_place_index<0>, result ? *result : Json::object()));
           }
         });
    answers.push_back(std::move(future));
  }
  // One deadline for the whole batch: its answers come back together.
  const auto deadline = deadline_after(timeout.value_or(kCallTimeout.get()));
  std::vector<Outcome> outcomes;
  outcomes.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::optional<Outcome> outcome =
        answers[i].wait_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds::zero()));
    if (outcome) {
      outcomes.push_back(std::move(*outcome));
    } else if (answers[i].sender_dropped()) {
      outcomes.emplace_back(std::in_place_index<1>, ProtocolError(0, kClosedText));
    } else {
      outcomes.emplace_back(std::in_place_index<1>,
                            ProtocolError(-1, fmt::format("sem resposta do Chromium para {}", commands[i].method)));
    }
  }
  return outcomes;
}

std::vector<Json> Connection::call_all(std::vector<Command> commands,
                                       std::optional<std::chrono::milliseconds> timeout) {
  std::vector<Json> results;
  for (auto& outcome : run_batch(std::move(commands), timeout)) {
    if (outcome.index() == 1) throw std::get<1>(std::move(outcome));
    results.push_back(std::get<0>(std::move(outcome)));
  }
  return results;
}

std::vector<CallOutcome> Connection::try_call_all(std::vector<Command> commands,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  std::vector<CallOutcome> outcomes;
  for (auto& outcome : run_batch(std::move(commands), timeout)) {
    if (outcome.index() == 1) {
      outcomes.push_back({std::nullopt, std::get<1>(outcome).what()});
    } else {
      outcomes.push_back({std::get<0>(std::move(outcome)), {}});
    }
  }
  return outcomes;
}

CallOutcome Connection::try_call(std::string_view method, Json params, std::string_view session_id) {
  try {
    return {call(method, std::move(params), session_id), {}};
  } catch (const ProtocolError& failure) {
    return {std::nullopt, failure.what()};
  }
}

}  // namespace qv::devtools
