// Starting a debug session and driving it: one driver thread writes every
// request to the adapter and handles, one at a time, whatever comes first of
// the stop, a command of the UI or an adapter message; the adapter's message
// channel reads its framed standard output, matches each response to the
// request it answers and hands everything over in arrival order, and a
// thread of its own turns the adapter's standard error into session output.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "debug_adapter/channel.h"
#include "debug_adapter/launch.h"
#include "debug_adapter/manager.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/members.h"
#include "place/handle.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/stdio_transport.h"
#include "process_supervisor/supervisor.h"
#include "rpc/connection.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "text/uuid.h"
#include "workspace_trust/lease.h"

namespace qv {

struct PendingDapRequest {
  enum class Kind {
    Initialize,
    Launch,
    ConfigurationDone,
    SetBreakpoints,
    Threads,
    StackTrace,
    Scopes,
    Variables,
    Other
  };
  Kind kind = Kind::Other;
  std::string path;
  std::int64_t reference = 0;
};

// What the adapter's channel hands over: the answer to a request of ours
// (the response, or the adapter's refusal), another message (an event, a
// request of the adapter with its responder, a response that answers
// nothing of ours), the end of the output (nothing set) or the failure that
// ended it.
struct AdapterRead {
  std::optional<PendingDapRequest> request;
  std::optional<std::string> refusal;
  std::optional<Json> message;
  rpc::Responder responder;
  std::optional<AppError> error;
};

class DebugSessionInbox {
 public:
  // Room for the adapter's messages read ahead of the driver; the reader
  // waits beyond it, so a flooding adapter is held back by its pipe.
  static constexpr std::size_t kReadAhead = 64;

  // Wake: nothing arrived, but unshown output may be due.
  enum class Source { Stop, Command, Message, Wake };
  struct Next {
    Source source = Source::Stop;
    DebugSessionCommand command;
    AdapterRead read;
  };

  bool send(DebugSessionCommand command) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || commands_.size() < kDebugCommandCapacity; });
    if (closed_) return false;
    commands_.push_back(std::move(command));
    ready_.notify_all();
    return true;
  }

  bool push(AdapterRead read) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || reads_.size() < kReadAhead; });
    if (closed_) return false;
    reads_.push_back(std::move(read));
    ready_.notify_all();
    return true;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }

  // The driver has ended: senders are refused from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    commands_.clear();
    reads_.clear();
    room_.notify_all();
    ready_.notify_all();
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Makes the driver look at its unshown output.
  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    ready_.notify_all();
  }

  // The next source, chosen at random among those ready; Wake at `until`
  // or after wake().
  Next wait(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mutex_);
    const auto any = [&] { return stopped_ || woken_ || !commands_.empty() || !reads_.empty(); };
    if (until) {
      if (!ready_.wait_until(lock, *until, any)) return Next{Source::Wake, {}, {}};
    } else {
      ready_.wait(lock, any);
    }
    if (!stopped_ && commands_.empty() && reads_.empty()) {
      woken_ = false;
      return Next{Source::Wake, {}, {}};
    }
    woken_ = false;
    Source ready[3];
    std::size_t count = 0;
    if (stopped_) ready[count++] = Source::Stop;
    if (!commands_.empty()) ready[count++] = Source::Command;
    if (!reads_.empty()) ready[count++] = Source::Message;
    const Source chosen =
        count == 1 ? ready[0] : ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)];
    Next next;
    next.source = chosen;
    if (chosen == Source::Command) {
      next.command = std::move(commands_.front());
      commands_.pop_front();
    } else if (chosen == Source::Message) {
      next.read = std::move(reads_.front());
      reads_.pop_front();
    }
    room_.notify_all();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<DebugSessionCommand> commands_;
  std::deque<AdapterRead> reads_;
  bool stopped_ = false;
  bool closed_ = false;
  bool woken_ = false;
  std::minstd_rand random_{std::random_device{}()};
};

bool send_debug_command(DebugSessionInbox& inbox, DebugSessionCommand command) {
  return inbox.send(std::move(command));
}

bool debug_driver_running(DebugSessionInbox& inbox) { return !inbox.closed(); }

namespace {

constexpr std::string_view kRefusal = "O Quorvalent não permite requests reversos deste adapter.";
constexpr std::string_view kCancelledBeforeStart = "O adapter de debug foi cancelado antes de inicializar.";
constexpr std::int64_t kStackLevels = 200;

// Success, or why the adapter did not become ready.
using Readiness = std::optional<AppError>;

const Json* body_member(const Json& message, std::string_view key) {
  const auto body = message.find("body");
  if (body == message.end() || !body->is_object()) return nullptr;
  const auto found = body->find(key);
  return found == body->end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

class DebugSessionRun : public std::enable_shared_from_this<DebugSessionRun> {
 public:
  DebugSessionRun(std::weak_ptr<DebugManager> manager, std::shared_ptr<DevProcessRegistry> supervisor,
                  DebugBroadcast broadcast, std::string session_id, ResolvedLaunchConfiguration launch,
                  DevProcessHandle process, std::shared_ptr<DebugSessionInbox> inbox, OneShot<Readiness>::Promise ready)
      : manager_(std::move(manager)),
        supervisor_(std::move(supervisor)),
        broadcast_(std::move(broadcast)),
        session_id_(std::move(session_id)),
        launch_(std::move(launch)),
        process_(std::move(process)),
        inbox_(std::move(inbox)),
        ready_(std::move(ready)) {}

  void start() {
    stop_wake_ = process_.cancel.on_cancel([inbox = inbox_] { inbox->stop(); });
    driver_ = NamedThread("dap-driver", [self = shared_from_this()] { self->drive(); });
  }

 private:
  // ---- the driver -----------------------------------------------------------

  void drive() {
    if (process_.stderr_reader) {
      stderr_thread_ = NamedThread("dap-stderr", [this] { read_stderr(); });
    }
    open_channel();
    try {
      send_request(PendingDapRequest{PendingDapRequest::Kind::Initialize}, "initialize", initialize_arguments());
    } catch (const AppError& error) {
      answer_ready(error);
    }
    std::optional<AppError> failure;
    while (!failure) {
      std::optional<std::chrono::steady_clock::time_point> due;
      if (const auto manager = manager_.lock()) {
        due = debug_output_due(*manager, session_id_);
        if (due && *due <= std::chrono::steady_clock::now()) {
          flush_debug_output(*manager, broadcast_, session_id_);
          due.reset();
        }
      }
      DebugSessionInbox::Next next = inbox_->wait(due);
      if (next.source == DebugSessionInbox::Source::Stop) break;
      if (next.source == DebugSessionInbox::Source::Wake) continue;
      try {
        if (next.source == DebugSessionInbox::Source::Command) {
          handle_command(next.command);
        } else if (next.read.request) {
          handle_answer(*next.read.request, next.read);
        } else if (next.read.message) {
          handle_message(*next.read.message, next.read.responder);
        } else if (next.read.error) {
          failure = std::move(next.read.error);
        } else {
          failure = validation_error("O adapter de debug encerrou a saída padrão.");
        }
      } catch (const AppError& error) {
        failure = error;
      } catch (const std::exception& error) {
        failure = internal_error(error);
      }
    }
    finish(failure);
  }

  void finish(const std::optional<AppError>& failure) {
    // Read before the supervisor's own stop cancels the same token.
    const bool stopped_outside = process_.cancel.is_cancelled();
    if (supervisor_) {
      supervisor_->stop_dev_process(process_.id);
      supervisor_->forget_dev_process(process_.id);
    } else {
      process_.cancel.cancel();
    }
    inbox_->close();
    // Nothing else writes now: the adapter sees the end of its input.
    if (stdin_) stdin_->close();
    if (const auto manager = manager_.lock()) {
      const std::optional<std::string> workspace =
          manager->sessions.write([&](DebugSessionMap& map) -> std::optional<std::string> {
            const auto found = map.find(session_id_);
            if (found == map.end()) return std::nullopt;
            DebugSessionSnapshot& snapshot = found->second.snapshot;
            if (!stopped_outside) {
              snapshot.status = failure ? DebugSessionStatus::Error : DebugSessionStatus::Terminated;
              if (failure) {
                snapshot.error = failure->message;
              } else {
                snapshot.error.reset();
              }
            }
            return snapshot.workspace_id;
          });
      if (workspace) emit_debug_snapshot(*manager, broadcast_, *workspace);
    }
    // Answered after the record: a start that gives up on this answer marks
    // the session terminated, and that must be the last word.
    answer_ready(failure ? *failure : validation_error(kCancelledBeforeStart));
    // The process is gone: both streams end, and so do their threads.
    channel_.reset();
    stderr_thread_.join();
  }

  void answer_ready(const Readiness& outcome) {
    std::lock_guard lock(ready_mutex_);
    if (!ready_) return;
    ready_->set(outcome);
    ready_.reset();
  }

  // ---- reading --------------------------------------------------------------

  // Every message is handed to the driver from the channel's reading thread,
  // which waits while the driver is kReadAhead messages behind, so a
  // flooding adapter is held back by its pipe.
  void open_channel() {
    stdin_ = process_.stdin_writer.get();
    channel_ = std::make_unique<rpc::Connection>(
        std::make_unique<StdioTransport>(std::move(process_.stdout_reader), std::move(process_.stdin_writer)),
        dap_connection_options());
    channel_->set_inline_handler([inbox = inbox_](Json& message, const rpc::Responder& responder) {
      AdapterRead read;
      read.message = std::move(message);
      read.responder = responder;
      inbox->push(std::move(read));
      return true;
    });
    // Runs while the channel is being destroyed too, so it holds the
    // channel itself rather than the member.
    channel_->set_end_handler([inbox = inbox_, channel = channel_.get()](rpc::EndReason reason) {
      AdapterRead read;
      read.error = dap_channel_end_error(reason, channel->end_fault(), channel->end_detail());
      inbox->push(std::move(read));
    });
    channel_->start();
  }

  void read_stderr() {
    std::string chunk(kDapReadBufferBytes, '\0');
    for (;;) {
      std::size_t n = 0;
      try {
        n = process_.stderr_reader->read(std::span<char>(chunk.data(), chunk.size()));
      } catch (const std::exception&) {
        return;
      }
      if (n == 0) return;
      const auto manager = manager_.lock();
      if (!manager) continue;
      // Unshown output is the driver's to flush once it is due.
      if (append_debug_output(*manager, broadcast_, session_id_, "stderr",
                              text::utf8_lossy(std::string_view(chunk.data(), n)))) {
        inbox_->wake();
      }
    }
  }

  // ---- writing --------------------------------------------------------------

  // The answer comes back through the inbox in its place among the adapter's
  // messages; the end of the channel reaches the driver on its own, so a
  // request it fails is dropped here.
  void send_request(PendingDapRequest pending, std::string_view command, Json arguments) {
    bool sent = false;
    try {
      sent = channel_->try_send_request(
          command, std::move(arguments), Json(),
          [inbox = inbox_, pending = std::move(pending)](const Json* response, const rpc::CallError* error) {
            if (error && error->failure() != rpc::CallFailure::Remote) return;
            AdapterRead read;
            read.request = pending;
            if (response) {
              read.message = *response;
            } else {
              read.refusal = error->what();
            }
            inbox->push(std::move(read));
          });
    } catch (const rpc::FrameError& refused) {
      throw dap_write_error(refused);
    }
    if (!sent) throw internal_error("falha ao escrever para o adapter de debug");
  }

  Json initialize_arguments() const {
    Json arguments = Json::object();
    arguments["adapterID"] = launch_.adapter_id;
    arguments["clientID"] = "quorvalent";
    arguments["clientName"] = "Quorvalent";
    arguments["columnsStartAt1"] = true;
    arguments["linesStartAt1"] = true;
    arguments["locale"] = "pt-BR";
    arguments["pathFormat"] = "path";
    arguments["supportsRunInTerminalRequest"] = false;
    arguments["supportsVariablePaging"] = true;
    arguments["supportsVariableType"] = true;
    return arguments;
  }

  Json launch_arguments() const {
    Json arguments = Json::object();
    arguments["args"] = launch_.arguments;
    arguments["console"] = "internalConsole";
    arguments["cwd"] = launch_.resolved_cwd;
    arguments["noDebug"] = false;
    arguments["program"] = launch_.resolved_program;
    arguments["stopOnEntry"] = launch_.stop_on_entry;
    return arguments;
  }

  void send_set_breakpoints(const std::string& path) {
    const auto manager = manager_.lock();
    const std::optional<std::string> workspace = manager ? session_workspace(*manager) : std::nullopt;
    if (!workspace) throw not_found_error(kDebugSessionSubject);
    const std::vector<std::uint32_t> lines = stored_lines(*manager, *workspace, path);
    Json source = Json::object();
    source["path"] = path;
    Json arguments = Json::object();
    arguments["breakpoints"] = build_source_breakpoints(lines);
    arguments["source"] = std::move(source);
    arguments["sourceModified"] = false;
    send_request(PendingDapRequest{PendingDapRequest::Kind::SetBreakpoints, path}, "setBreakpoints",
                 std::move(arguments));
  }

  // ---- the session record ---------------------------------------------------

  std::optional<std::string> session_workspace(DebugManager& manager) const {
    return manager.sessions.read([&](const DebugSessionMap& map) -> std::optional<std::string> {
      const auto found = map.find(session_id_);
      if (found == map.end()) return std::nullopt;
      return found->second.snapshot.workspace_id;
    });
  }

  static std::vector<std::uint32_t> stored_lines(DebugManager& manager, const std::string& workspace,
                                                 const std::string& path) {
    return manager.breakpoints.read([&](const DebugBreakpointStore& store) {
      std::vector<std::uint32_t> lines;
      const auto files = store.find(workspace);
      if (files == store.end()) return lines;
      const auto file = files->second.find(path);
      if (file == files->second.end()) return lines;
      lines.assign(file->second.begin(), file->second.end());
      return lines;
    });
  }

  // Changes the record under the write lock and then broadcasts its
  // workspace; nothing happens for a session no longer held.
  template <class F>
  void update_session(F&& change, bool emit = true) {
    const auto manager = manager_.lock();
    if (!manager) return;
    const std::optional<std::string> workspace =
        manager->sessions.write([&](DebugSessionMap& map) -> std::optional<std::string> {
          const auto found = map.find(session_id_);
          if (found == map.end()) return std::nullopt;
          change(found->second);
          return found->second.snapshot.workspace_id;
        });
    if (emit && workspace) emit_debug_snapshot(*manager, broadcast_, *workspace);
  }

  void set_status(DebugSessionStatus status, std::optional<std::string> reason) {
    update_session([&](DebugSessionEntry& entry) {
      entry.snapshot.status = status;
      entry.snapshot.stopped_reason = std::move(reason);
      // A program that runs on or has ended has no stack to show.
      if (status == DebugSessionStatus::Running || status == DebugSessionStatus::Terminated) {
        entry.snapshot.stack_frames.clear();
        entry.snapshot.variables.clear();
        entry.snapshot.active_frame_id.reset();
      }
    });
  }

  void set_error(std::string_view message) {
    update_session([&](DebugSessionEntry& entry) {
      entry.snapshot.error = std::string(text::truncate_utf8(message, kMaxDebugErrorText));
    });
  }

  // ---- commands ---------------------------------------------------------------

  void handle_command(const DebugSessionCommand& command) {
    switch (command.kind) {
      case DebugSessionCommand::Kind::Action: {
        std::optional<std::int64_t> thread;
        if (const auto manager = manager_.lock()) {
          thread = manager->sessions.read([&](const DebugSessionMap& map) -> std::optional<std::int64_t> {
            const auto found = map.find(session_id_);
            return found == map.end() ? std::nullopt : found->second.current_thread_id;
          });
        }
        Json arguments = Json::object();
        if (command.action == DebugAction::Disconnect) {
          arguments["restart"] = false;
          arguments["terminateDebuggee"] = true;
        } else {
          arguments["threadId"] = thread.value_or(0);
        }
        send_request(PendingDapRequest{}, dap_command_of(command.action), std::move(arguments));
        return;
      }
      case DebugSessionCommand::Kind::ResendBreakpoints:
        send_set_breakpoints(command.path);
        return;
      case DebugSessionCommand::Kind::SelectFrame: {
        bool listed = false;
        bool held = false;
        update_session(
            [&](DebugSessionEntry& entry) {
              held = true;
              for (const DebugStackFrame& frame : entry.snapshot.stack_frames)
                listed = listed || frame.id == command.value;
              if (!listed) return;
              entry.snapshot.active_frame_id = command.value;
              entry.snapshot.variables.clear();
            },
            false);
        if (!held) throw not_found_error(kDebugSessionSubject);
        // A frame that went away since the command was queued (the program
        // ran on) is no fault of the session: nothing is asked for it.
        if (!listed) return;
        Json arguments = Json::object();
        arguments["frameId"] = command.value;
        send_request(PendingDapRequest{PendingDapRequest::Kind::Scopes}, "scopes", std::move(arguments));
        return;
      }
      case DebugSessionCommand::Kind::LoadVariables:
        send_variables(command.value);
        return;
    }
  }

  void send_variables(std::int64_t reference) {
    Json arguments = Json::object();
    arguments["count"] = static_cast<std::int64_t>(kMaxDapVariables);
    arguments["start"] = 0;
    arguments["variablesReference"] = reference;
    PendingDapRequest pending{PendingDapRequest::Kind::Variables};
    pending.reference = reference;
    send_request(std::move(pending), "variables", std::move(arguments));
  }

  // ---- adapter messages -----------------------------------------------------

  void handle_message(const Json& message, const rpc::Responder& responder) {
    const std::optional<std::string> type = string_member(message, "type");
    if (!type) return;
    if (*type == "event") {
      if (const std::optional<std::string> event = string_member(message, "event")) handle_event(*event, message);
    } else if (*type == "response") {
      handle_stray_response(message);
    } else if (*type == "request") {
      refuse_request(responder);
    }
  }

  void handle_event(const std::string& event, const Json& message) {
    if (event == "output") {
      const Json* category = body_member(message, "category");
      const Json* output = body_member(message, "output");
      const auto manager = manager_.lock();
      if (!manager) return;
      append_debug_output(*manager, broadcast_, session_id_,
                          category && category->is_string() ? category->get_ref<const std::string&>() : "console",
                          output && output->is_string() ? output->get_ref<const std::string&>() : "");
    } else if (event == "stopped") {
      const Json* description = body_member(message, "description");
      const Json* reason_value = description ? description : body_member(message, "reason");
      std::string reason = reason_value && reason_value->is_string() ? reason_value->get<std::string>() : "pausado";
      const auto body = message.find("body");
      const std::optional<std::int64_t> thread =
          body == message.end() ? std::nullopt : json_int64_member(*body, "threadId");
      if (thread) {
        update_session(
            [&](DebugSessionEntry& entry) {
              entry.current_thread_id = thread;
              entry.stopped_thread_id = thread;
            },
            false);
      }
      set_status(DebugSessionStatus::Paused, std::move(reason));
      send_request(PendingDapRequest{PendingDapRequest::Kind::Threads}, "threads", Json::object());
    } else if (event == "continued") {
      set_status(DebugSessionStatus::Running, std::nullopt);
    } else if (event == "terminated" || event == "exited") {
      set_status(DebugSessionStatus::Terminated, std::nullopt);
    } else if (event == "initialized") {
      std::vector<std::string> paths;
      if (const auto manager = manager_.lock()) {
        paths = manager->breakpoints.read([&](const DebugBreakpointStore& store) {
          const std::string workspace = session_workspace(*manager).value_or("");
          std::vector<std::string> found;
          const auto files = store.find(workspace);
          if (files != store.end()) {
            for (const auto& [path, lines] : files->second) found.push_back(path);
          }
          return found;
        });
      }
      for (const std::string& path : paths) send_set_breakpoints(path);
      send_request(PendingDapRequest{PendingDapRequest::Kind::ConfigurationDone}, "configurationDone", Json::object());
      send_request(PendingDapRequest{PendingDapRequest::Kind::Threads}, "threads", Json::object());
      set_status(DebugSessionStatus::Running, std::nullopt);
    }
  }

  // A response to nothing we are waiting for: only a refusal counts.
  void handle_stray_response(const Json& message) {
    const auto success = message.find("success");
    if (success != message.end() && success->is_boolean() && success->get<bool>()) return;
    set_error(string_member(message, "message").value_or(std::string(kDapNoDetail)));
  }

  void handle_answer(const PendingDapRequest& request, const AdapterRead& read) {
    if (read.refusal) {
      if (request.kind == PendingDapRequest::Kind::Initialize || request.kind == PendingDapRequest::Kind::Launch) {
        throw validation_error("O adapter de debug recusou a operação: " + *read.refusal);
      }
      set_error(*read.refusal);
      return;
    }
    const Json& message = *read.message;
    const PendingDapRequest* pending = &request;
    switch (pending->kind) {
      case PendingDapRequest::Kind::Initialize:
        send_request(PendingDapRequest{PendingDapRequest::Kind::Launch}, "launch", launch_arguments());
        answer_ready(Readiness());
        return;
      case PendingDapRequest::Kind::SetBreakpoints:
        verify_breakpoints(pending->path, message);
        return;
      case PendingDapRequest::Kind::Threads:
        pick_thread(message);
        return;
      case PendingDapRequest::Kind::StackTrace:
        take_frames(message);
        return;
      case PendingDapRequest::Kind::Scopes: {
        const Json* scopes = body_member(message, "scopes");
        if (!scopes || !scopes->is_array()) return;
        for (const Json& scope : *scopes) {
          const std::optional<std::int64_t> reference = json_int64_member(scope, "variablesReference");
          if (reference && *reference >= 1) send_variables(*reference);
        }
        return;
      }
      case PendingDapRequest::Kind::Variables: {
        std::vector<DebugVariable> variables = parse_dap_variables(pending->reference, message);
        update_session([&](DebugSessionEntry& entry) {
          if (entry.snapshot.status != DebugSessionStatus::Paused) return;
          store_child_variables(entry.snapshot.variables, pending->reference, std::move(variables));
        });
        return;
      }
      case PendingDapRequest::Kind::Launch:
      case PendingDapRequest::Kind::ConfigurationDone:
      case PendingDapRequest::Kind::Other:
        return;
    }
  }

  // The stack shown is the stopped thread's: the thread of the last stop
  // when the adapter lists it, else the first listed.
  void pick_thread(const Json& message) {
    const Json* threads = body_member(message, "threads");
    if (!threads || !threads->is_array() || threads->empty()) return;
    std::vector<std::int64_t> ids;
    for (const Json& thread : *threads) {
      if (const auto id = json_int64_member(thread, "id")) ids.push_back(*id);
    }
    const std::optional<std::int64_t> first = json_int64_member((*threads)[0], "id");
    if (!first) return;
    std::optional<std::int64_t> chosen;
    bool paused = false;
    update_session(
        [&](DebugSessionEntry& entry) {
          const bool stopped_listed =
              entry.stopped_thread_id && std::find(ids.begin(), ids.end(), *entry.stopped_thread_id) != ids.end();
          chosen = stopped_listed ? *entry.stopped_thread_id : *first;
          entry.current_thread_id = chosen;
          paused = entry.snapshot.status == DebugSessionStatus::Paused;
        },
        false);
    if (!chosen || !paused) return;
    Json arguments = Json::object();
    arguments["levels"] = kStackLevels;
    arguments["startFrame"] = 0;
    arguments["threadId"] = *chosen;
    send_request(PendingDapRequest{PendingDapRequest::Kind::StackTrace}, "stackTrace", std::move(arguments));
  }

  void take_frames(const Json& message) {
    const auto manager = manager_.lock();
    if (!manager) return;
    const std::string root = manager->sessions.read([&](const DebugSessionMap& map) {
      const auto found = map.find(session_id_);
      return found == map.end() ? std::string() : found->second.source_root;
    });
    std::vector<DebugStackFrame> frames = collect_dap_stack_frames(message);
    keep_frames_inside_workspace(frames, root);
    const std::optional<std::int64_t> first = frames.empty() ? std::nullopt : std::optional(frames.front().id);
    // The answer of a stop the program has left since (it ran on, or
    // ended) is not the program's stack any more.
    bool paused = false;
    update_session(
        [&](DebugSessionEntry& entry) {
          paused = entry.snapshot.status == DebugSessionStatus::Paused;
          if (!paused) return;
          entry.snapshot.stack_frames = std::move(frames);
          entry.snapshot.active_frame_id = first;
          entry.snapshot.variables.clear();
        },
        false);
    if (!paused) return;
    if (first) {
      Json arguments = Json::object();
      arguments["frameId"] = *first;
      send_request(PendingDapRequest{PendingDapRequest::Kind::Scopes}, "scopes", std::move(arguments));
    }
    update_session([](DebugSessionEntry&) {});
  }

  void verify_breakpoints(const std::string& path, const Json& message) {
    const Json* reported = body_member(message, "breakpoints");
    const auto manager = manager_.lock();
    if (reported && reported->is_array() && !reported->empty() && manager) {
      if (const std::optional<std::string> workspace = session_workspace(*manager)) {
        const std::vector<std::uint32_t> lines = stored_lines(*manager, *workspace, path);
        update_session(
            [&](DebugSessionEntry& entry) {
              const std::size_t pairs = std::min(lines.size(), reported->size());
              for (std::size_t i = 0; i < pairs; ++i) {
                const Json& breakpoint = (*reported)[i];
                if (!breakpoint.is_object()) continue;
                const auto verified = breakpoint.find("verified");
                if (verified == breakpoint.end() || !verified->is_boolean() || verified->get<bool>()) continue;
                entry.snapshot.error =
                    string_member(breakpoint, "message")
                        .value_or("Breakpoint não verificado em " + path + ":" + std::to_string(lines[i]) + ".");
              }
            },
            false);
      }
    }
    update_session([](DebugSessionEntry&) {});
  }

  void refuse_request(const rpc::Responder& responder) {
    if (!responder.reply_error(0, kRefusal)) throw internal_error("falha ao escrever para o adapter de debug");
  }

  std::weak_ptr<DebugManager> manager_;
  std::shared_ptr<DevProcessRegistry> supervisor_;
  DebugBroadcast broadcast_;
  const std::string session_id_;
  const ResolvedLaunchConfiguration launch_;
  DevProcessHandle process_;
  std::shared_ptr<DebugSessionInbox> inbox_;
  std::mutex ready_mutex_;
  std::optional<OneShot<Readiness>::Promise> ready_;
  CancelRegistration stop_wake_;
  // The adapter's input, owned by the channel's transport.
  ByteWriter* stdin_ = nullptr;
  std::unique_ptr<rpc::Connection> channel_;
  NamedThread stderr_thread_;
  NamedThread driver_;
};

namespace {

bool workspace_has_active_session(const DebugSessionMap& map, const std::string& workspace_id,
                                  const std::string& except = std::string()) {
  for (const auto& [id, entry] : map) {
    if (id != except && entry.snapshot.workspace_id == workspace_id && debug_status_active(entry.snapshot.status)) {
      return true;
    }
  }
  return false;
}

}  // namespace

DebugSessionSnapshot start_debug_session(DebugManager& manager, const DebugBroadcast& broadcast,
                                         const Place& descriptor, std::string_view configuration_id,
                                         const std::string& window) {
  PlaceHandle place = PlaceHandle::open(PlaceServices{manager.trust, manager.ssh_sessions}, descriptor);
  const std::string workspace_id = place.lease().workspace_id;
  const std::string wanted(text::trim_white_space(configuration_id));
  std::vector<ResolvedLaunchConfiguration> loaded = load_launch_configurations(place, manager.ssh_sessions.get());
  std::vector<DebugConfigurationSummary> summaries;
  for (const ResolvedLaunchConfiguration& configuration : loaded) summaries.push_back(configuration.summary());
  manager.configurations.write([&](DebugConfigurationTable& table) { table[workspace_id] = std::move(summaries); });
  const auto chosen = std::find_if(loaded.begin(), loaded.end(), [&](const ResolvedLaunchConfiguration& configuration) {
    return configuration.id == wanted;
  });
  if (chosen == loaded.end()) throw validation_error("Configuração de debug não encontrada.");
  const AppError busy = validation_error("Já existe uma sessão de debug ativa neste workspace.");
  if (manager.sessions.read(
          [&](const DebugSessionMap& map) { return workspace_has_active_session(map, workspace_id); })) {
    throw busy;
  }
  if (!manager.supervisor) throw internal_error("supervisor de processos ausente");

  PlaceCommand launch;
  launch.program = chosen->adapter.executable;
  launch.args = debug_adapter_arguments(chosen->adapter);
  launch.cwd = chosen->resolved_cwd;
  DevProcessHandle process = start_stdio_server_process(place, launch, *manager.supervisor);

  const std::string session_id = text::new_uuid_v4();
  DebugSessionEntry entry;
  entry.snapshot.session_id = session_id;
  entry.snapshot.workspace_id = workspace_id;
  entry.snapshot.configuration_id = chosen->id;
  entry.snapshot.name = chosen->name;
  entry.snapshot.adapter_id = chosen->adapter_id;
  entry.snapshot.transport = process.transport == ProcessTransport::Ssh ? "ssh" : "local";
  entry.snapshot.status = DebugSessionStatus::Starting;
  entry.source_root = place.lease().identity.canonical_path;
  entry.process_id = process.id;
  entry.commands = std::make_shared<DebugSessionInbox>();
  entry.stop_token = process.cancel;
  entry.window = window;
  std::shared_ptr<DebugSessionInbox> inbox = entry.commands;
  // Two starts may both have passed the check above: the second to insert
  // gives way and stops the adapter it started.
  const bool inserted = manager.sessions.write([&](DebugSessionMap& map) {
    if (workspace_has_active_session(map, workspace_id)) return false;
    map.emplace(session_id, std::move(entry));
    return true;
  });
  if (!inserted) {
    const std::string process_id = process.id;
    process.cancel.cancel();
    manager.supervisor->stop_dev_process(process_id);
    manager.supervisor->forget_dev_process(process_id);
    throw busy;
  }
  emit_debug_snapshot(manager, broadcast, workspace_id);

  auto [ready_sender, ready_receiver] = OneShot<Readiness>::make();
  auto run = std::make_shared<DebugSessionRun>(manager.weak_from_this(), manager.supervisor, broadcast, session_id,
                                               *chosen, std::move(process), std::move(inbox), std::move(ready_sender));
  run->start();
  run.reset();

  std::optional<Readiness> verdict = ready_receiver.wait_for(kDebugReadyWait.get());
  if (!verdict) {
    const bool dropped = ready_receiver.sender_dropped();
    stop_debug_session(manager, session_id);
    if (dropped) throw validation_error("O adapter de debug encerrou durante a inicialização.");
    throw app_error_with_suggestion(timeout_error(),
                                    "Verifique se o adapter DAP configurado está instalado e responde via stdio.");
  }
  if (*verdict) {
    stop_debug_session(manager, session_id);
    throw **verdict;
  }
  const std::optional<DebugSessionSnapshot> snapshot =
      manager.sessions.read([&](const DebugSessionMap& map) -> std::optional<DebugSessionSnapshot> {
        const auto found = map.find(session_id);
        if (found == map.end()) return std::nullopt;
        return found->second.snapshot;
      });
  if (!snapshot) throw not_found_error(kDebugSessionSubject);
  try {
    place.check_trust();
  } catch (const AppError&) {
    stop_debug_session(manager, session_id);
    throw;
  }
  return *snapshot;
}

}  // namespace qv
