#include "apiclient/websocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "runtime/channel.h"
#include "runtime/fd_io.h"
#include "runtime/named_thread.h"
#include "runtime/sync.h"
#include "runtime/unique_fd.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "tervanel_osmeki_lib::apiclient::websocket";

const char* const kOpenFailed = "Não foi possível abrir a sessão WebSocket.";
const char* const kOpenFailedSuggestion = "Verifique a URL, sua conexão de rede e se o servidor está acessível.";
const char* const kIncomingTooLarge = "Mensagem WebSocket recebida acima do limite de 1 MiB.";
const char* const kWriteFailed = "Falha ao enviar mensagem WebSocket.";
const char* const kInterrupted = "A sessão WebSocket foi interrompida.";

// How much of an incoming message one read takes at most; a message over the
// limit is refused once limit + this much has been read.
constexpr std::size_t kReadChunk = 64 * 1024;

// The longest text a sender's thread masks (and encrypts) itself when the
// session is idle; a longer one is left to the session's thread, so that the
// caller never spends long on it.
constexpr std::size_t kCallerWriteLimit = 64 * 1024;

AppError canceled_error() { return new_app_error(AppErrorKind::Canceled, "Transferência cancelada."); }

AppError open_failed_error() {
  return app_error_with_suggestion(new_app_error(AppErrorKind::HttpRequest, kOpenFailed), kOpenFailedSuggestion);
}

struct Command {
  enum class Kind { Text, Close };
  Kind kind = Kind::Text;
  std::string text;
};
using CommandQueue = Channel<Command>;

ApiWebSocketEvent error_event(const std::string& session_id, std::string message) {
  return {ApiWebSocketEvent::Error{session_id, std::move(message)}};
}

// The session's last event: "closed" without a status or a reason.
ApiWebSocketEvent final_closed_event(const std::string& session_id) {
  return {ApiWebSocketEvent::Closed{session_id, std::nullopt, {}}};
}

bool is_valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!text::is_http_token_char(c)) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The headers the client writes itself; a request never overrides them.
bool is_reserved_handshake_header(std::string_view name) {
  for (std::string_view reserved : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                    "sec-websocket-extensions"}) {
    if (text::equals_ignoring_ascii_case(name, reserved)) return true;
  }
  return false;
}

// The request's headers as the handshake carries them, in order; each one
// replaces an earlier one of the same name when the request is built.
ApiHeaderPairs handshake_headers(const ApiWebSocketHandshake& handshake) {
  ApiHeaderPairs out;
  for (const auto& [name, value] : handshake.headers) {
    if (is_reserved_handshake_header(name) || !is_valid_header(name, value)) continue;
    out.emplace_back(name, value);
  }
  if (handshake.basic_auth) {
    out.emplace_back("Authorization",
                     "Basic " + text::base64_encode(handshake.basic_auth->first + ":" + handshake.basic_auth->second));
  }
  return out;
}

bool is_valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

// The host as the resolver and TLS take it: without the brackets of an IPv6
// literal.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string api_websocket_cancel_key(std::string_view session_id) {
  return "websocket:" + std::string(session_id);
}

void throw_api_websocket_not_found() { throw not_found_error("sessão WebSocket"); }

// ---------------------------------------------------------------------------
// The runtime

namespace {

// Runs a session's work, its handlers and the steps inside Beast's
// operations alike, on the I/O thread and under the session's lock: one at a
// time, as a strand would. Unlike a strand, the lock can also be taken on
// another thread, which may then start a write itself.
template <class Inner>
class LockedExecutor {
 public:
  LockedExecutor(Inner inner, std::shared_ptr<std::recursive_mutex> lock) noexcept
      : inner_(std::move(inner)), lock_(std::move(lock)) {}

  std::recursive_mutex& lock() const noexcept { return *lock_; }

  template <class Property>
  auto query(const Property& property) const noexcept -> decltype(net::query(std::declval<const Inner&>(), property)) {
    return net::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> LockedExecutor<std::decay_t<decltype(net::require(std::declval<const Inner&>(), property))>> {
    return {net::require(inner_, property), lock_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> LockedExecutor<std::decay_t<decltype(net::prefer(std::declval<const Inner&>(), property))>> {
    return {net::prefer(inner_, property), lock_};
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([lock = lock_, function = std::forward<Function>(function)]() mutable {
      std::lock_guard held(*lock);
      std::move(function)();
    });
  }

  friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.lock_ == b.lock_;
  }
  friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<std::recursive_mutex> lock_;
};

using SessionExecutor = LockedExecutor<net::io_context::executor_type>;

class SessionBase {
 public:
  explicit SessionBase(net::io_context& io)
      : executor_(io.get_executor(), std::make_shared<std::recursive_mutex>()) {}
  virtual ~SessionBase() = default;

  const SessionExecutor& executor() const { return executor_; }

  // These two run on the session's executor.
  virtual void start() = 0;
  virtual void drop() = 0;
  // On a sender's thread: starts writing `text` at once when nothing is
  // being written or waits to be. False, and `text` left as it was, when the
  // session is busy or has ended.
  virtual bool write_now(std::string& text) = 0;

 protected:
  const SessionExecutor executor_;
};

// Tells a session's thread that its queue holds commands: an eventfd its
// reactor watches (a copy of it, which the session closes when it ends).
// Whoever may still signal holds this, so the descriptor it writes to stays
// the session's own until the last of them lets go.
struct SessionWake {
  UniqueFd fd;
  void signal() const { signal_wake_fd(fd.get()); }
};

struct SessionEntry {
  std::string window;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<const SessionWake> wake;
  std::weak_ptr<SessionBase> session;
};

using SessionMap = std::map<std::string, SessionEntry, std::less<>>;

}  // namespace

struct ApiWebSocketRuntime::Impl {
  Impl() : tls(ssl::context::tls_client) {
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) log::warn(kLogTarget, "autoridades do sistema indisponíveis", {{"error", ec.message()}});
    thread = NamedThread("qv-api-ws", [this] { run(); });
  }

  ~Impl() {
    sessions.with([](SessionMap& map) {
      for (auto& [id, entry] : map) entry.commands->close();
    });
    work.reset();
    io.stop();
    thread.join();
  }

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& error) {
        log::error(kLogTarget, "falha no laço de WebSockets", {{"error", error.what()}});
      }
    }
  }

  // Runs fn on the session's executor, while it is alive.
  void post_to(const std::weak_ptr<SessionBase>& session, void (SessionBase::*fn)()) {
    const std::shared_ptr<SessionBase> alive = session.lock();
    if (!alive) return;
    net::post(alive->executor(), [session, fn] {
      if (auto still = session.lock()) ((*still).*fn)();
    });
  }

  std::optional<SessionEntry> find(std::string_view id, std::string_view window) {
    return sessions.with([&](SessionMap& map) -> std::optional<SessionEntry> {
      const auto it = map.find(id);
      if (it == map.end() || it->second.window != window) return std::nullopt;
      return it->second;
    });
  }

  // The session's own clean-up; the entry goes only when it is still this
  // session's.
  void remove(const std::string& id, const std::shared_ptr<CommandQueue>& commands) {
    try {
      sessions.with([&](SessionMap& map) {
        const auto it = map.find(id);
        if (it != map.end() && it->second.commands == commands) map.erase(it);
      });
    } catch (const LockPoisoned& error) {
      log::error(kLogTarget, error.what());
    }
  }

  ssl::context tls;
  // Held from the duplicate check to the registration, so that opens run one
  // at a time and the checks stay true until the new session is in.
  std::mutex open_lock;
  Guarded<SessionMap> sessions{"lock de WebSockets envenenado"};
  // Declared after what the connections use, so that the connections left in
  // its handlers go first.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  NamedThread thread;
};

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

void emit_safely(const ApiWebSocketEmitter& emit, const ApiWebSocketEvent& event) {
  try {
    emit(event);
  } catch (const std::exception& error) {
    log::warn(kLogTarget, "evento de WebSocket não entregue", {{"error", error.what()}});
  }
}

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// One live session: owns the connection, reads whatever arrives and writes
// what its senders hand over, one frame at a time.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ApiWebSocketRuntime::Impl& runtime, std::unique_ptr<Stream> ws, std::string id,
          std::shared_ptr<CommandQueue> commands, const SessionWake& wake, ApiWebSocketEmitter emit)
      : SessionBase(runtime.io),
        runtime_(runtime),
        ws_(std::move(ws)),
        id_(std::move(id)),
        commands_(std::move(commands)),
        wake_(runtime.io),
        emit_(std::move(emit)) {
    const int copy = ::fcntl(wake.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
    wake_.assign(copy);
  }

  void start() override {
    // The limit is checked here, as the message comes in: Beast's own check
    // reports its error only when the close it then sends goes through,
    // which a server still writing the message often does not let happen.
    ws_->read_message_max(0);
    read();
    watch_queue();
    pump();
  }

  void pump() {
    if (writing_ || ended_) return;
    std::optional<Command> command = commands_->try_recv();
    if (!command) return;
    if (command->kind == Command::Kind::Close) {
      close_gracefully();
      return;
    }
    write(std::move(command->text));
  }

  void drop() override {
    if (ended_) return;
    finish(std::nullopt);
    drop_connection();
  }

  // What goes out this way overtakes nothing: the queue is drained, and
  // pump() takes from it only under the same lock. A sender never waits for
  // the session's thread: while that thread is at work on the session (its
  // events may wait on their reader), the text takes the queue.
  bool write_now(std::string& text) override {
    std::unique_lock held(executor_.lock(), std::try_to_lock);
    if (!held || writing_ || ended_ || !commands_->is_drained()) return false;
    if (takes_frame_at_once(text.size())) {
      write_here(text);
    } else {
      write(std::move(text));
    }
    return true;
  }

 private:
  // The most a client frame's header takes: two bytes, a 64-bit length and
  // the mask.
  static constexpr std::size_t kFrameHeaderBytes = 14;

  // Whether the socket takes a whole frame of `size` bytes without making its
  // writer wait: nothing of earlier writes is still unacknowledged (so no
  // write of anyone's is part way either) and the frame fits well within the
  // send buffer. A TLS stream never does: its one engine serves its reading
  // too, and is only driven by its own operations.
  bool takes_frame_at_once(std::size_t size) const {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      const int fd = beast::get_lowest_layer(*ws_).socket().native_handle();
      int unacknowledged = 0;
      if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
      int buffer = 0;
      socklen_t length = sizeof buffer;
      if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || buffer <= 0) return false;
      return size + kFrameHeaderBytes <= static_cast<std::size_t>(buffer) / 2;
    } else {
      return false;
    }
  }

  // Writes the whole frame on the calling thread. An asynchronous write would
  // go out just as soon, but would then wake the session's thread for its
  // completion alone.
  void write_here(const std::string& text) {
    beast::error_code ec;
    ws_->text(true);
    ws_->write(net::buffer(text), ec);
    if (ec) {
      finish(error_event(id_, kWriteFailed));
      drop_connection();
    }
  }

  void write(std::string text) {
    writing_ = true;
    outgoing_ = std::move(text);
    ws_->text(true);
    ws_->async_write(net::buffer(outgoing_), net::bind_executor(executor_, [self = this->shared_from_this()](
                                                                                beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->ended_) return;
      if (ec) {
        self->finish(error_event(self->id_, kWriteFailed));
        self->drop_connection();
        return;
      }
      self->pump();
    }));
  }

  // Pumps whenever a sender signals the queue. The signal is read back
  // first: commands queued after that read signal again.
  void watch_queue() {
    wake_.async_wait(net::posix::stream_descriptor::wait_read,
                     net::bind_executor(executor_, [self = this->shared_from_this()](beast::error_code ec) {
                       if (ec || self->ended_) return;
                       std::uint64_t count = 0;
                       while (::read(self->wake_.native_handle(), &count, sizeof count) < 0 && errno == EINTR) {
                       }
                       self->pump();
                       self->watch_queue();
                     }));
  }

  void read() {
    ws_->async_read_some(incoming_, kReadChunk,
                         net::bind_executor(executor_, [self = this->shared_from_this()](beast::error_code ec,
                                                                                         std::size_t) {
                           self->on_read(ec);
                         }));
  }

  void on_read(const beast::error_code& ec) {
    if (ended_) return;
    if (ec) {
      std::optional<ApiWebSocketEvent> ending;
      if (ec == websocket::error::closed) {
        const websocket::close_reason& reason = ws_->reason();
        ApiWebSocketEvent::Closed closed{id_, std::nullopt, std::string(reason.reason.data(), reason.reason.size())};
        if (reason.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(reason.code);
        ending = ApiWebSocketEvent{std::move(closed)};
      } else if (ec == websocket::error::message_too_big) {
        ending = error_event(id_, kIncomingTooLarge);
      } else if (!is_end_of_stream(ec)) {
        ending = error_event(id_, kInterrupted);
      }
      finish(std::move(ending));
      drop_connection();
      return;
    }
    if (incoming_.size() > kApiWebSocketMessageLimit) {
      finish(error_event(id_, kIncomingTooLarge));
      drop_connection();
      return;
    }
    if (!ws_->is_message_done()) return read();
    std::string data = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    emit_safely(emit_, ws_->got_text() ? ApiWebSocketEvent{ApiWebSocketEvent::Text{id_, std::move(data)}}
                                       : ApiWebSocketEvent::binary(id_, data));
    read();
  }

  // A Close frame without status; the session ends at once and the server's
  // answer is only waited for a while, to let the connection go cleanly.
  void close_gracefully() {
    finish(std::nullopt);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = ApiWebSocketRuntime::kCloseLinger.get();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->async_close(websocket::close_code::none,
                     net::bind_executor(executor_, [self = this->shared_from_this()](beast::error_code) {
                       self->drop_connection();
                     }));
  }

  void finish(std::optional<ApiWebSocketEvent> ending) {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    wake_.close(ignored);
    if (ending) emit_safely(emit_, *ending);
    commands_->close();
    runtime_.remove(id_, commands_);
    emit_safely(emit_, final_closed_event(id_));
  }

  void drop_connection() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  ApiWebSocketRuntime::Impl& runtime_;
  std::unique_ptr<Stream> ws_;
  const std::string id_;
  const std::shared_ptr<CommandQueue> commands_;
  net::posix::stream_descriptor wake_;
  const ApiWebSocketEmitter emit_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  bool writing_ = false;
  bool ended_ = false;
};

struct ConnectOutcome {
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  std::optional<AppError> error;
};

// The connection and opening handshake of one open, on the I/O thread. A
// time-out or a cancellation closes the socket, whatever step is running:
// name resolution, TCP, TLS or the handshake.
template <class Stream>
class Connector : public std::enable_shared_from_this<Connector<Stream>> {
 public:
  Connector(ApiWebSocketRuntime::Impl& runtime, std::unique_ptr<Stream> ws, const ApiWebSocketHandshake& handshake,
            ApiHeaderPairs headers)
      : resolver_(runtime.io),
        deadline_(runtime.io),
        ws_(std::move(ws)),
        host_(bare_host(handshake.host)),
        port_(std::to_string(handshake.port.value_or(handshake.scheme == "wss" ? 443 : 80))),
        host_header_(handshake.port ? handshake.host + ":" + std::to_string(*handshake.port) : handshake.host),
        target_(handshake.target),
        headers_(std::move(headers)) {}

  std::future<ConnectOutcome> future() { return done_.get_future(); }

  void start(std::chrono::milliseconds timeout) {
    if (aborted_ != Abort::None) return complete(false);
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->abort(Abort::TimedOut);
    });
    resolver_.async_resolve(host_, port_, [self = this->shared_from_this()](beast::error_code ec,
                                                                           tcp::resolver::results_type results) {
      if (self->stop_on(ec)) return;
      beast::get_lowest_layer(*self->ws_).async_connect(
          results, [self](beast::error_code ec, const tcp::endpoint&) {
            if (self->stop_on(ec)) return;
            self->secure();
          });
    });
  }

  void cancel() { abort(Abort::Cancelled); }

 private:
  enum class Abort { None, Cancelled, TimedOut };

  void secure() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto& tls = ws_->next_layer();
      // Server name indication carries names only, never addresses.
      if (!is_ip_literal(host_) && !SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str())) {
        return complete(false);
      }
      tls.set_verify_callback(ssl::host_name_verification(host_));
      tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (self->stop_on(ec)) return;
        self->handshake();
      });
    } else {
      handshake();
    }
  }

  void handshake() {
    ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_->async_handshake(host_header_, target_, [self = this->shared_from_this()](beast::error_code ec) {
      if (self->stop_on(ec)) return;
      self->complete(true);
    });
  }

  // True (and the open over) when the step failed or the open was aborted
  // while it ran.
  bool stop_on(const beast::error_code& ec) {
    if (!ec && aborted_ == Abort::None) return false;
    if (ec && aborted_ == Abort::None) log::debug(kLogTarget, "abertura de WebSocket falhou", {{"error", ec.message()}});
    complete(false);
    return true;
  }

  void abort(Abort why) {
    if (finished_ || aborted_ != Abort::None) return;
    aborted_ = why;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // An abort names the failure: cancelled or timed out, whatever error the
  // step it cut short reported.
  void complete(bool connected) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    ConnectOutcome outcome;
    if (aborted_ == Abort::Cancelled) {
      outcome.error = canceled_error();
    } else if (aborted_ == Abort::TimedOut) {
      outcome.error = timeout_error();
    } else if (!connected) {
      outcome.error = open_failed_error();
    } else if constexpr (std::is_same_v<Stream, TlsStream>) {
      outcome.tls = std::move(ws_);
    } else {
      outcome.plain = std::move(ws_);
    }
    done_.set_value(std::move(outcome));
  }

  tcp::resolver resolver_;
  net::steady_timer deadline_;
  std::unique_ptr<Stream> ws_;
  const std::string host_;
  const std::string port_;
  const std::string host_header_;
  const std::string target_;
  const ApiHeaderPairs headers_;
  std::promise<ConnectOutcome> done_;
  Abort aborted_ = Abort::None;
  bool finished_ = false;
};

template <class Stream>
ConnectOutcome connect(ApiWebSocketRuntime::Impl& runtime, std::unique_ptr<Stream> ws,
                       const ApiWebSocketHandshake& handshake, ApiHeaderPairs headers,
                       std::chrono::milliseconds timeout, const CancellationToken& token) {
  auto connector = std::make_shared<Connector<Stream>>(runtime, std::move(ws), handshake, std::move(headers));
  std::future<ConnectOutcome> outcome = connector->future();
  net::post(runtime.io, [connector, timeout] { connector->start(timeout); });
  CancelRegistration on_cancel = token.on_cancel([&runtime, weak = std::weak_ptr(connector)] {
    net::post(runtime.io, [weak] {
      if (auto alive = weak.lock()) alive->cancel();
    });
  });
  connector.reset();
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    // The runtime stopped with the open still running.
    ConnectOutcome stopped;
    stopped.error = open_failed_error();
    return stopped;
  }
}

// A short text for an idle session leaves from the sender's thread, without
// first waking the session's thread (and, when its socket takes the whole
// frame at once, without leaving that thread a completion to wake for).
bool write_on_caller(const SessionEntry& entry, std::string& text) {
  if (text.size() > kCallerWriteLimit) return false;
  const std::shared_ptr<SessionBase> session = entry.session.lock();
  return session && session->write_now(text);
}

}  // namespace

ApiWebSocketRuntime::ApiWebSocketRuntime() : impl_(std::make_unique<Impl>()) {}

ApiWebSocketRuntime::~ApiWebSocketRuntime() = default;

void ApiWebSocketRuntime::trust_test_authority(const std::filesystem::path& ca_file) {
  // Handshakes read the context only while an open holds this lock.
  std::lock_guard open_lock(impl_->open_lock);
  boost::system::error_code ec;
  impl_->tls.load_verify_file(ca_file.string(), ec);
  if (ec) log::warn(kLogTarget, "autoridade adicional não carregada", {{"error", ec.message()}});
}

void ApiWebSocketRuntime::open(ApiWebSocketOpenRequest request) {
  const std::string& id = request.session_id;
  if (text::trim_white_space(id).empty()) throw validation_error("O identificador da sessão WebSocket é obrigatório.");

  std::lock_guard open_lock(impl_->open_lock);
  impl_->sessions.with([&](SessionMap& map) {
    if (map.find(id) != map.end()) throw validation_error("Esta sessão WebSocket já está aberta.");
    if (map.size() >= kApiWebSocketSessionCap) {
      throw validation_error(
          fmt::format("O limite de {} sessões WebSocket simultâneas foi atingido.", kApiWebSocketSessionCap));
    }
  });

  const ApiWebSocketCancelKey cancel_key = request.register_cancel();
  const CancellationToken& token = cancel_key.token;
  ApiWebSocketHandshake handshake;
  try {
    handshake = request.prepare(token);
  } catch (const AppError&) {
    if (token.is_cancelled()) throw canceled_error();
    throw;
  }
  if (token.is_cancelled()) throw canceled_error();

  if (!handshake.unresolved_variables.empty()) {
    throw validation_error(fmt::format("A conexão WebSocket possui variáveis não resolvidas: {}.",
                                       fmt::join(handshake.unresolved_variables, ", ")));
  }
  if (handshake.scheme != "ws" && handshake.scheme != "wss") {
    throw validation_error("Uma sessão WebSocket exige URL ws:// ou wss://.");
  }
  if (bare_host(handshake.host).empty() || !is_valid_target(handshake.target) ||
      !is_valid_header("Host", handshake.host)) {
    throw validation_error("A URL WebSocket não é válida.");
  }

  const std::chrono::milliseconds timeout = request.connect_timeout;
  ConnectOutcome connected =
      handshake.scheme == "wss"
          ? connect(*impl_, std::make_unique<TlsStream>(impl_->io, impl_->tls), handshake,
                    handshake_headers(handshake), timeout, token)
          : connect(*impl_, std::make_unique<PlainStream>(impl_->io), handshake, handshake_headers(handshake),
                    timeout, token);
  if (connected.error) throw *connected.error;

  auto commands = std::make_shared<CommandQueue>(kApiWebSocketCommandCapacity);
  auto wake = std::make_shared<SessionWake>();
  wake->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->fd) throw qv::internal_error(std::system_error(errno, std::generic_category(), "eventfd"));
  std::shared_ptr<SessionBase> session;
  if (connected.tls) {
    session =
        std::make_shared<Session<TlsStream>>(*impl_, std::move(connected.tls), id, commands, *wake, request.emit);
  } else {
    session =
        std::make_shared<Session<PlainStream>>(*impl_, std::move(connected.plain), id, commands, *wake, request.emit);
  }
  impl_->sessions.with([&](SessionMap& map) { map[id] = SessionEntry{request.window, commands, wake, session}; });
  emit_safely(request.emit, ApiWebSocketEvent{ApiWebSocketEvent::Opened{id}});
  // From here on the session's own pending operations keep it alive.
  net::post(session->executor(), [session] { session->start(); });
}

void ApiWebSocketRuntime::send_text(std::string_view session_id, std::string_view window, std::string text) {
  if (text.size() > kApiWebSocketMessageLimit) {
    throw validation_error("A mensagem WebSocket excede o limite de 1 MiB.");
  }
  const std::optional<SessionEntry> entry = impl_->find(session_id, window);
  if (!entry) throw_api_websocket_not_found();
  if (write_on_caller(*entry, text)) return;
  if (!entry->commands->send(Command{Command::Kind::Text, std::move(text)})) throw_api_websocket_not_found();
  entry->wake->signal();
}

bool ApiWebSocketRuntime::try_send_text(std::string_view session_id, std::string_view window, std::string& text) {
  if (text.size() > kApiWebSocketMessageLimit) {
    throw validation_error("A mensagem WebSocket excede o limite de 1 MiB.");
  }
  const std::optional<SessionEntry> entry = impl_->find(session_id, window);
  if (!entry) throw_api_websocket_not_found();
  if (write_on_caller(*entry, text)) return true;
  Command command{Command::Kind::Text, std::move(text)};
  switch (entry->commands->try_send(std::move(command))) {
    case SendStatus::Sent:
      entry->wake->signal();
      return true;
    case SendStatus::Full:
      text = std::move(command.text);
      return false;
    case SendStatus::Closed:
      break;
  }
  throw_api_websocket_not_found();
}

bool ApiWebSocketRuntime::close(std::string_view session_id, std::string_view window) {
  const std::optional<SessionEntry> entry = impl_->find(session_id, window);
  if (!entry) return false;
  if (!entry->commands->send(Command{Command::Kind::Close, {}})) throw_api_websocket_not_found();
  entry->wake->signal();
  return true;
}

void ApiWebSocketRuntime::close_window_sessions(std::string_view window) {
  std::vector<std::weak_ptr<SessionBase>> owned;
  impl_->sessions.with([&](SessionMap& map) {
    for (const auto& [id, entry] : map) {
      if (entry.window == window) owned.push_back(entry.session);
    }
  });
  // Straight to the connection: a queue held up by a stalled server must not
  // keep a closed window's sessions alive.
  for (const auto& session : owned) impl_->post_to(session, &SessionBase::drop);
}

std::size_t ApiWebSocketRuntime::live_sessions() const {
  return impl_->sessions.with([](SessionMap& map) { return map.size(); });
}

}  // namespace qv
