// HTTP(S) transfers over libcurl, each driven on the calling thread; any
// number of threads may use one client at once. A transfer ends when the response is complete, when
// the caller's cancellation token fires or its deadline passes (the wait is
// woken at once, not at the next poll), when the peer stays silent for too
// long, or when one of the request's own callbacks gives up.
//
// A client keeps its connections between transfers, so a series of requests
// to one server reuses them (transfers running at the same time each hold
// their own). Only http and https are spoken, redirects are
// never followed and the path is sent exactly as given ("a/../b" stays).
//
// libcurl's headers stay inside the implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.h"

namespace qv::http {

// Why a transfer produced no complete response.
enum class FailureCategory {
  Build,     // the request cannot be made (bad URL, scheme other than http/https)
  Timeout,   // connecting took too long, the peer went silent, or the deadline passed
  Dispatch,  // name resolution, connection, TLS or sending failed; no response arrived
  Response,  // a response began but could not be read to its end
  Canceled,  // the caller's token was cancelled
};

// "build", "timeout", "dispatch", "response", "canceled".
std::string_view category_name(FailureCategory category);

// What failed while a connection was being made (name resolution, TCP
// connect, TLS handshake); None when the failure came later or elsewhere.
enum class ConnectFailure {
  None,
  NameResolution,
  Certificate,  // the server's certificate was refused
  Other,
};

struct TransferFailure {
  FailureCategory category = FailureCategory::Dispatch;
  // libcurl's own words (or the body source's), for logs.
  std::string detail;
  // A Timeout caused by the caller's deadline, not by connecting or silence.
  bool deadline_passed = false;
  // A Dispatch failure because the body source could not give its bytes.
  bool body_source_failed = false;
  ConnectFailure connect = ConnectFailure::None;
};

struct Header {
  std::string name;
  std::string value;
};

// The final status line and headers of a response (interim 1xx answers are
// skipped). Names are lower-cased; values lose their surrounding blanks.
struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;

  // The value of the first header with this lower-case name.
  const std::string* find(std::string_view lower_name) const;
};

// Thrown by a body source that cannot give its bytes (a file that cannot be
// read, or that changed while it was sent). The transfer then fails with
// category Dispatch and this text as its detail; it is not an exception of
// perform().
class BodySourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request body produced while it is sent: `read` fills up to `size` bytes
// of `buffer` and returns how many it wrote. It is called until `length`
// bytes have been produced; returning 0 before that fails the transfer.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::size_t(char* buffer, std::size_t size)> read;
};

// A body source over bytes the caller keeps alive during the transfer.
BodySource memory_body(std::string_view bytes);

// A body source over the file at `path`, opened now and read while it is
// sent, of exactly `length` bytes. Anything but a regular file of that length
// is refused (BodySourceError), and so is a file that shrinks or grows while
// it is read.
BodySource file_body(const std::string& path, std::uint64_t length);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order; a "Host" header replaces the URL's.
  std::vector<Header> headers;
  std::optional<BodySource> body;
  // Runs once the final response head has arrived, before any body byte.
  std::function<void(const ResponseHead&)> on_head;
  // Receives the body piece by piece as it arrives; without it the body is
  // kept in Outcome::body.
  std::function<void(std::string_view)> on_body;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};
  // No byte sent or received for this long ends the transfer.
  std::chrono::milliseconds stall_timeout{30'000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<CancellationToken> cancel;
};

struct Outcome {
  // Set when no complete response arrived.
  std::optional<TransferFailure> failure;
  // Whether the final head arrived (and on_head ran) before the end.
  bool head_received = false;
  ResponseHead head;
  // The body, when the request had no on_body.
  std::string body;
};

// An in-memory cookie store that clients share: the cookies a response set
// through any client holding it go with the later matching requests of all
// of them. Safe for the transfers of every such client at once; it lives as
// long as the last client that holds it, and starts empty.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

 private:
  friend class Client;
  struct State;
  std::unique_ptr<State> state_;
};

struct ClientOptions {
  // A certificate authority trusted beside the system's, for servers that a
  // test set up with its own certificates; empty for none.
  std::filesystem::path extra_ca_file;
  std::string user_agent;
  // Accept any server certificate, also one that fails validation.
  bool accept_invalid_certificates = false;
  // Where the cookies responses set are kept and taken from for later
  // matching requests; none: no cookies are kept.
  std::shared_ptr<CookieJar> cookie_jar;
  // Send the request's headers and nothing libcurl would add on its own
  // accord ("Expect: 100-continue", a default Content-Type for a body).
  bool exact_headers = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads libcurl and runs its process-wide set-up now rather than in the
  // first transfer, for a caller that times its transfers. False when
  // libcurl cannot be loaded; perform() then reports that as a Build failure.
  bool prepare();

  // Runs one request to its end on the calling thread. An exception thrown
  // by on_head or on_body (other than BodySourceError from the body) ends
  // the transfer and leaves this call unchanged.
  Outcome perform(Request& request, const Limits& limits);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::http
