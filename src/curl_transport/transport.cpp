#include "curl_transport/transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "curl_transport/libcurl.h"
#include "errors/error_mapping.h"
#include "platform/lazy_library.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes libcurl reads from a socket, and hands a body source, at a time:
// large pieces keep the per-call overhead small on gigabyte transfers.
constexpr long kReceiveBufferBytes = 512 * 1024;
constexpr long kSendBufferBytes = 512 * 1024;
// The longest single wait of the transfer loop when nothing else bounds it.
constexpr std::chrono::milliseconds kLongestPoll{1000};

// libcurl is opened, and its global set-up (TLS library included) run, before
// any handle exists: once, at the first transfer of any client, and kept for
// the life of the process.
// A failure is tried again at the next transfer.
std::mutex curl_initialization;
bool curl_initialized = false;

void ensure_curl_initialized() {
  std::lock_guard lock(curl_initialization);
  if (curl_initialized) return;
  load_libcurl();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
  curl_initialized = true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything one transfer's callbacks share with the loop that drives it.
struct Transfer {
  CURL* easy = nullptr;
  Request* request = nullptr;
  Outcome* outcome = nullptr;
  ResponseHead pending;  // the head being read; interim heads are dropped
  std::exception_ptr callback_error;
  std::optional<std::string> source_error;
  std::uint64_t sent = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  char error_text[CURL_ERROR_SIZE] = {};
};

// Hands the final head over and runs on_head; false when on_head threw.
bool finish_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.outcome->head = std::move(t.pending);
  t.outcome->head.status = status;
  t.outcome->head_received = true;
  if (!t.request->on_head) return true;
  try {
    t.request->on_head(t.outcome->head);
    return true;
  } catch (...) {
    t.callback_error = std::current_exception();
    return false;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  t.last_activity = Clock::now();
  if (t.outcome->head_received) return bytes;  // trailers
  const std::string_view line = trim_blanks(std::string_view(data, bytes));
  if (line.starts_with("HTTP/")) {
    t.pending = ResponseHead{};
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !finish_head(t)) return 0;
  } else if ((data[0] == ' ' || data[0] == '\t') && !t.pending.headers.empty()) {
    // An obsolete folded line continues the previous value.
    std::string& value = t.pending.headers.back().value;
    value.push_back(' ');
    value.append(line);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.pending.headers.push_back(
        Header{text::ascii_lower(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return bytes;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  t.last_activity = Clock::now();
  if (!t.outcome->head_received && !finish_head(t)) return 0;
  if (!t.request->on_body) {
    t.outcome->body.append(data, bytes);
    return bytes;
  }
  try {
    t.request->on_body(std::string_view(data, bytes));
  } catch (...) {
    t.callback_error = std::current_exception();
    return 0;  // any count other than `bytes` ends the transfer
  }
  return bytes;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const BodySource& source = *t.request->body;
  const std::uint64_t left = source.length - t.sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (want == 0) return 0;
  std::size_t got = 0;
  try {
    got = source.read(buffer, want);
  } catch (const BodySourceError& failure) {
    t.source_error = failure.what();
    return CURL_READFUNC_ABORT;
  } catch (...) {
    t.callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  if (got == 0 || got > want) {
    t.source_error = fmt::format("the request body gave {} bytes of the {} declared", t.sent, source.length);
    return CURL_READFUNC_ABORT;
  }
  t.sent += got;
  return got;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  if (down != t.seen_down || up != t.seen_up) {
    t.seen_down = down;
    t.seen_up = up;
    t.last_activity = Clock::now();
  }
  return 0;
}

// Adds the extra authority to the store libcurl has already filled with the
// system's, so both are trusted.
CURLcode add_extra_authority(CURL*, void* ssl_context, void* user) {
  const auto& file = *static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

FailureCategory category_of(CURLcode code, bool head_received) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return FailureCategory::Build;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureCategory::Timeout;
    default:
      return head_received ? FailureCategory::Response : FailureCategory::Dispatch;
  }
}

ConnectFailure connect_failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ConnectFailure::NameResolution;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ConnectFailure::Certificate;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return ConnectFailure::Other;
    default:
      return ConnectFailure::None;
  }
}

bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& header) {
    return text::equals_ignoring_ascii_case(header.name, lower_name);
  });
}

std::string system_text(int error_number) { return io_error_from_errno(error_number).text; }

long as_long_ms(std::chrono::milliseconds value) {
  return static_cast<long>(std::clamp<std::int64_t>(value.count(), 1, 0x7fffffff));
}

}  // namespace

std::string_view category_name(FailureCategory category) {
  switch (category) {
    case FailureCategory::Build:
      return "build";
    case FailureCategory::Timeout:
      return "timeout";
    case FailureCategory::Dispatch:
      return "dispatch";
    case FailureCategory::Response:
      return "response";
    case FailureCategory::Canceled:
      return "canceled";
  }
  return "dispatch";
}

const std::string* ResponseHead::find(std::string_view lower_name) const {
  for (const Header& header : headers) {
    if (header.name == lower_name) return &header.value;
  }
  return nullptr;
}

BodySource memory_body(std::string_view bytes) {
  auto offset = std::make_shared<std::size_t>(0);
  return BodySource{bytes.size(), [bytes, offset](char* buffer, std::size_t size) {
                      const std::size_t n = std::min(size, bytes.size() - *offset);
                      std::memcpy(buffer, bytes.data() + *offset, n);
                      *offset += n;
                      return n;
                    }};
}

BodySource file_body(const std::string& path, std::uint64_t length) {
  // O_NONBLOCK keeps a FIFO from blocking the open; a regular file ignores it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw BodySourceError(fmt::format("cannot open the file: {}", system_text(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw BodySourceError(system_text(errno));
  if (!S_ISREG(info.st_mode)) throw BodySourceError("the path is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) != length) {
    throw BodySourceError(fmt::format("the file changed size from {} to {} bytes", length, info.st_size));
  }
  struct Reader {
    UniqueFd fd;
    std::uint64_t left;
  };
  auto reader = std::make_shared<Reader>(Reader{std::move(fd), length});
  return BodySource{length, [reader, length](char* buffer, std::size_t want) -> std::size_t {
                      const ssize_t got = read_retrying(reader->fd.get(), buffer, want);
                      if (got < 0) throw BodySourceError(system_text(errno));
                      if (got == 0) throw BodySourceError("the file shrank while it was sent");
                      reader->left -= static_cast<std::uint64_t>(got);
                      if (reader->left == 0) {
                        char extra = 0;
                        if (read_retrying(reader->fd.get(), &extra, 1) != 0) {
                          throw BodySourceError(fmt::format("the file grew past {} bytes while it was sent", length));
                        }
                      }
                      return static_cast<std::size_t>(got);
                    }};
}

struct Client::State {
  ClientOptions options;
  // libcurl is first touched by the first transfer, not by the client's
  // construction: a client made at start-up costs nothing until used.
  std::mutex prepare_mutex;
  bool prepared = false;
  // Multi handles not driving a transfer now, the last used at the back: a
  // transfer takes that one, so consecutive requests find its connections.
  // Each keeps the easy handle it drove last, its options reset: a fresh
  // one would cost its allocations (the receive buffer among them) on
  // every request.
  struct Idle {
    CURLM* multi;
    CURL* easy;
  };
  std::mutex idle_mutex;
  std::vector<Idle> idle;

  // A multi handle and an easy handle with every option at its default.
  Idle take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        Idle taken = idle.back();
        idle.pop_back();
        return taken;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw std::bad_alloc();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      curl_multi_cleanup(multi);
      throw std::bad_alloc();
    }
    return Idle{multi, easy};
  }
  // The easy handle goes back reset: no pointer into the finished
  // transfer (its callbacks' data, its header list) stays set on it.
  void give_back(Idle handles) {
    // A reset keeps the list of cookie files a transfer named (libcurl
    // 7.88), so each request would leave one behind: clearing the option
    // empties it. The shared jar keeps its cookies.
    curl_easy_setopt(handles.easy, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(handles.easy);
    std::lock_guard lock(idle_mutex);
    idle.push_back(handles);
  }
  void prepare();
};

// The jar is a libcurl share of cookies, made by the first transfer of any
// client holding it (libcurl is opened then, not before), with a lock for
// each kind of data libcurl guards in it.
struct CookieJar::State {
  std::mutex make_mutex;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CURLSH* get();
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

}  // namespace

CURLSH* CookieJar::State::get() {
  std::lock_guard lock(make_mutex);
  if (share != nullptr) return share;
  CURLSH* made = curl_share_init();
  if (made == nullptr) throw std::bad_alloc();
  curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(made, CURLSHOPT_USERDATA, &locks);
  curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  share = made;
  return share;
}

CookieJar::CookieJar() : state_(std::make_unique<State>()) {}

// Every client that held the jar has cleaned up its handles by now: the
// share is attached to none.
CookieJar::~CookieJar() {
  if (state_->share != nullptr) curl_share_cleanup(state_->share);
}

void Client::State::prepare() {
  std::lock_guard lock(prepare_mutex);
  if (prepared) return;
  ensure_curl_initialized();
  if (options.cookie_jar) options.cookie_jar->state_->get();
  prepared = true;
}

Client::Client(ClientOptions options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }

// The handles go before the jar this client holds.
Client::~Client() {
  for (const State::Idle& handles : state_->idle) {
    curl_easy_cleanup(handles.easy);
    curl_multi_cleanup(handles.multi);
  }
}

bool Client::prepare() {
  try {
    state_->prepare();
    return true;
  } catch (const platform::LibraryUnavailable&) {
    return false;
  }
}

Outcome Client::perform(Request& request, const Limits& limits) {
  Outcome outcome;
  try {
    state_->prepare();
  } catch (const platform::LibraryUnavailable& missing) {
    outcome.failure = TransferFailure{FailureCategory::Build, missing.what()};
    return outcome;
  }
  const State::Idle handles = state_->take();
  struct Lend {
    State& state;
    State::Idle handles;
    ~Lend() { state.give_back(handles); }
  } lend{*state_, handles};
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;

  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.outcome = &outcome;

  std::vector<Header> extra;
  if (state_->options.exact_headers) {
    if (request.body && !has_header(request.headers, "expect")) extra.push_back(Header{"Expect", ""});
    if (request.body && !has_header(request.headers, "content-type")) extra.push_back(Header{"Content-Type", ""});
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto append_line = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  };
  // "Name:" takes away a header libcurl would add.
  for (const Header& header : extra) append_line(header.name + ":");
  for (const Header& header : request.headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    append_line(header.value.empty() ? header.name + ";" : fmt::format("{}: {}", header.name, header.value));
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, as_long_ms(limits.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
  if (!state_->options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, state_->options.user_agent.c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (state_->options.accept_invalid_certificates) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (state_->options.cookie_jar) {
    curl_easy_setopt(easy, CURLOPT_SHARE, state_->options.cookie_jar->state_->share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
  if (!state_->options.extra_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_authority);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state_->options.extra_ca_file);
  }

  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    const auto length = static_cast<curl_off_t>(request.body->length);
    if (request.method == "PUT") {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw std::bad_alloc();
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};
  // Cancelling wakes the poll below from whichever thread cancels.
  CancelRegistration wake;
  if (limits.cancel) wake = limits.cancel->on_cancel([multi] { curl_multi_wakeup(multi); });

  std::optional<CURLcode> result;
  std::optional<TransferFailure> stopped;
  t.last_activity = Clock::now();
  while (true) {
    int running = 0;
    const CURLMcode progress = curl_multi_perform(multi, &running);
    if (progress != CURLM_OK) {
      stopped = TransferFailure{FailureCategory::Dispatch, curl_multi_strerror(progress)};
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    if (result) break;
    if (limits.cancel && limits.cancel->is_cancelled()) {
      stopped = TransferFailure{FailureCategory::Canceled, "the transfer was canceled"};
      break;
    }
    const Clock::time_point now = Clock::now();
    if (limits.deadline && now >= *limits.deadline) {
      stopped = TransferFailure{FailureCategory::Timeout, "the deadline passed", true};
      break;
    }
    const Clock::time_point silent_until = t.last_activity + limits.stall_timeout;
    if (now >= silent_until) {
      stopped = TransferFailure{FailureCategory::Timeout,
                                fmt::format("nothing sent or received for {} ms", limits.stall_timeout.count())};
      break;
    }
    Clock::time_point wake_at = std::min(silent_until, now + kLongestPoll);
    if (limits.deadline) wake_at = std::min(wake_at, *limits.deadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }

  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.source_error) {
    outcome.failure = TransferFailure{FailureCategory::Dispatch, *t.source_error, false, true};
  } else if (stopped) {
    outcome.failure = std::move(stopped);
  } else if (*result != CURLE_OK) {
    const std::string detail = t.error_text[0] != '\0' ? std::string(t.error_text) : curl_easy_strerror(*result);
    outcome.failure = TransferFailure{category_of(*result, outcome.head_received), detail};
    if (!outcome.head_received) outcome.failure->connect = connect_failure_of(*result);
  }
  return outcome;
}

}  // namespace qv::http
