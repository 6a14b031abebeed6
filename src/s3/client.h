// The S3 client of one command: ListObjectsV2, HeadBucket, GetObject,
// PutObject and DeleteObject on the profile's bucket, signed with SigV4.
//
// Requests go to the region's endpoint: the bucket in front of the host name
// when it is a valid DNS label, otherwise in the path. A request addresses
// only its bucket and object: an empty bucket, a key that s3_object_key_fault
// refuses, or a region that could not be a host name, is a request that
// cannot be built, and nothing is sent.
//
// Each request is tried up to three times when the transport fails, the
// service answers 5xx or asks to slow down; failures come out as S3Failure.
// A client given a cancellation token stops at its current wait (connect,
// transfer or the pause between attempts) once the token fires, and sends
// nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "s3/config.h"

namespace qv::http {
class Client;
struct BodySource;
struct ResponseHead;
}  // namespace qv::http

namespace qv {

inline constexpr NamedWait kS3ConnectWait{"s3.connect", std::chrono::seconds(3)};
// Nothing sent or received for this long ends a transfer.
inline constexpr NamedWait kS3StallWait{"s3.stall", std::chrono::seconds(30)};
// The pause before the second attempt of a request; it doubles before the third.
inline constexpr NamedWait kS3RetryPause{"s3.retry_pause", std::chrono::milliseconds(200)};

inline constexpr int kS3Attempts = 3;

// The five ways an S3 call fails, as the mapping to AppError tells them apart.
enum class S3FailureCategory { Construction, Timeout, Dispatch, Response, Service };

class S3Failure : public std::exception {
 public:
  S3Failure(S3FailureCategory category, std::string detail) : category(category), detail(std::move(detail)) {}

  S3FailureCategory category;
  // The transport's or the client's own words; for a service error, empty.
  std::string detail;
  // A service error's `Code` and `Message`, when its response named them.
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<long> status;
  // A Timeout because the caller's deadline passed.
  bool deadline_passed = false;
  // The failure came after a successful response head: reading the body of
  // GetObject broke off (or the sink gave up).
  bool during_body = false;
  // The caller's cancellation token ended the call.
  bool cancelled = false;

  // "service error", "dispatch failure", ...: the short description.
  std::string_view short_description() const;
  // Category, code, message and status; never headers or bodies.
  std::string diagnostic() const;
  const char* what() const noexcept override { return "S3 request failed"; }
};

// Why a key cannot be put in a request path. Every byte of the key is
// percent-encoded except unreserved characters and "/", so the path that is
// sent (and signed) is the key itself; but a server or proxy that resolves
// "." and ".." segments would move such a request to another object or
// another bucket, and a key of nothing but "/" would address the bucket.
enum class S3KeyFault {
  None,
  Empty,        // "" or only "/" characters
  DotSegment,   // a segment between "/" that is "." or ".."
};
S3KeyFault s3_object_key_fault(std::string_view key);

struct S3ListedObject {
  std::optional<std::string> key;
  std::optional<std::int64_t> size;
  // Whole seconds since 1970 of LastModified, when present and readable.
  std::optional<std::int64_t> last_modified;
};

struct S3ListPage {
  std::vector<std::optional<std::string>> common_prefixes;
  std::vector<S3ListedObject> contents;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

// What receives a successful GetObject: its head (before any body byte),
// then the body in pieces. Either may throw to end the transfer; the
// exception comes out of get_object unchanged.
struct S3ObjectSink {
  std::function<void(const http::ResponseHead& head)> on_head;
  std::function<void(std::string_view bytes)> on_body;
};

class S3Client {
 public:
  // `cancel`, when given, is copied: the client keeps watching it.
  explicit S3Client(const S3ConnectionConfig& config, const CancellationToken* cancel = nullptr);
  ~S3Client();
  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;

  // Readies the HTTP transport (loading it at its first use in the process),
  // so that a request timed after this does not include that set-up. A
  // transport that cannot be loaded is left for the request to report.
  void prepare_transport();

  S3ListPage list_objects_v2(std::string_view prefix, std::string_view delimiter,
                             const std::optional<std::string>& continuation_token);
  // Bounded by `deadline` as a whole, retries and pauses included.
  void head_bucket(std::chrono::steady_clock::time_point deadline);
  void get_object(std::string_view key, const S3ObjectSink& sink);
  // `open_body` is called for every attempt and reads the body from its
  // start; a BodySourceError it (or the source) throws fails the call
  // without another attempt.
  void put_object(std::string_view key, const std::function<http::BodySource()>& open_body);
  void delete_object(std::string_view key);

  struct Plan;

 private:
  void execute(Plan& plan);

  std::string bucket_;
  std::string region_;
  std::string access_key_id_;
  SecretString secret_access_key_;
  std::optional<S3TestEndpoint> test_endpoint_;
  std::unique_ptr<http::Client> http_;
  CancellationToken cancel_;
};

// A new client for the configuration's region and keys; it cannot fail (a
// request that cannot be built fails when it is sent).
S3Client build_s3_client(const S3ConnectionConfig& config, const CancellationToken* cancel = nullptr);

}  // namespace qv
