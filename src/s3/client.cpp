#include "s3/client.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "curl_transport/transport.h"
#include "s3/signer.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Only the Code and Message of an error response are read; the rest of a
// longer body is not kept.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

constexpr std::string_view kService = "s3";

// Codes with which S3 asks the caller to slow down or try again.
constexpr std::array kThrottlingCodes = {
    std::string_view("SlowDown"),          std::string_view("Throttling"),
    std::string_view("ThrottlingException"), std::string_view("RequestLimitExceeded"),
    std::string_view("RequestThrottled"),  std::string_view("RequestTimeout"),
    std::string_view("TooManyRequestsException"), std::string_view("BandwidthLimitExceeded"),
};

// Where one request goes: "https://host[:port]" and the Host header, and the
// path up to (not including) the object key.
struct Target {
  std::string origin;
  std::string host;
  std::string bucket_path;  // "" when the bucket is in the host name
};

S3Failure construction_failure(std::string detail) {
  return S3Failure(S3FailureCategory::Construction, std::move(detail));
}

// A bucket that can stand in front of a host name, also under TLS
// certificates for "*.s3...": one DNS label of 3 to 63 lower-case letters,
// digits and hyphens, starting and ending with a letter or digit.
bool virtual_hostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  for (const char c : bucket) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool valid_region(std::string_view region) {
  if (region.empty()) return false;
  for (const char c : region) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Target resolve_target(std::string_view bucket, std::string_view region, const std::optional<S3TestEndpoint>& test) {
  if (bucket.empty()) throw construction_failure("the bucket name is empty");
  if (!valid_region(region)) throw construction_failure("the region is not a valid host name label");
  const std::string path_bucket = "/" + s3::aws_uri_encode(bucket, false);
  if (test) {
    const std::string_view url = test->base_url;
    const std::size_t scheme_end = url.find("://");
    const std::string_view scheme = scheme_end == std::string_view::npos ? "" : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") throw construction_failure("the endpoint is not an http(s) URL");
    std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t path_start = rest.find('/');
    const std::string_view authority = rest.substr(0, path_start);
    std::string base_path(path_start == std::string_view::npos ? "" : rest.substr(path_start));
    while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
    if (authority.empty()) throw construction_failure("the endpoint has no host");
    if (!test->path_style && virtual_hostable(bucket)) {
      const std::string host = fmt::format("{}.{}", bucket, authority);
      return Target{fmt::format("{}://{}", scheme, host), host, base_path};
    }
    return Target{fmt::format("{}://{}", scheme, authority), std::string(authority), base_path + path_bucket};
  }
  const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  const std::string service_host = fmt::format("s3.{}.{}", region, suffix);
  if (virtual_hostable(bucket)) {
    const std::string host = fmt::format("{}.{}", bucket, service_host);
    return Target{"https://" + host, host, ""};
  }
  return Target{"https://" + service_host, service_host, path_bucket};
}

std::optional<std::string> child_text(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.child_value());
}

// Exactly what the service sent: no end-of-line rewriting, and texts made
// only of blanks (a key of spaces) kept.
constexpr unsigned kXmlParseFlags = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata;

bool load_xml(pugi::xml_document& document, std::string_view body) {
  return document.load_buffer(body.data(), body.size(), kXmlParseFlags, pugi::encoding_utf8);
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "2024-05-01T12:00:00.500Z" to whole seconds since 1970 (the fraction dropped).
std::optional<std::int64_t> parse_last_modified(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  if (text.substr(at) != "Z") return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

S3ListPage parse_list_page(std::string_view body) {
  pugi::xml_document document;
  const pugi::xml_node root = load_xml(document, body) ? document.child("ListBucketResult") : pugi::xml_node();
  if (!root) throw S3Failure(S3FailureCategory::Response, "the ListObjectsV2 response is not a ListBucketResult");
  S3ListPage page;
  for (const pugi::xml_node& common : root.children("CommonPrefixes")) {
    page.common_prefixes.push_back(child_text(common, "Prefix"));
  }
  for (const pugi::xml_node& contents : root.children("Contents")) {
    S3ListedObject object;
    object.key = child_text(contents, "Key");
    if (const auto size = child_text(contents, "Size")) object.size = parse_int64(*size);
    if (const auto modified = child_text(contents, "LastModified")) object.last_modified = parse_last_modified(*modified);
    page.contents.push_back(std::move(object));
  }
  page.is_truncated = child_text(root, "IsTruncated") == "true";
  page.next_continuation_token = child_text(root, "NextContinuationToken");
  return page;
}

S3Failure service_failure(long status, std::string_view body, bool head_request) {
  S3Failure failure(S3FailureCategory::Service, "");
  failure.status = status;
  pugi::xml_document document;
  if (!body.empty() && load_xml(document, body)) {
    if (const pugi::xml_node error = document.child("Error")) {
      failure.code = child_text(error, "Code");
      failure.message = child_text(error, "Message");
    }
  }
  // A HEAD answer has no body to name its code; the status says it.
  if (!failure.code && head_request) {
    if (status == 404) failure.code = "NoSuchBucket";
    if (status == 403) failure.code = "AccessDenied";
  }
  return failure;
}

bool service_retryable(const S3Failure& failure) {
  if (failure.status && (*failure.status >= 500 || *failure.status == 429)) return true;
  return failure.code &&
         std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(), *failure.code) != kThrottlingCodes.end();
}

bool transport_retryable(const http::TransferFailure& failure) {
  switch (failure.category) {
    case http::FailureCategory::Timeout:
      return !failure.deadline_passed;
    case http::FailureCategory::Dispatch:
      return !failure.body_source_failed;
    case http::FailureCategory::Response:
      return true;
    case http::FailureCategory::Build:
    case http::FailureCategory::Canceled:
      return false;
  }
  return false;
}

S3Failure transport_failure(const http::TransferFailure& failure) {
  S3FailureCategory category = S3FailureCategory::Dispatch;
  switch (failure.category) {
    case http::FailureCategory::Build:
      category = S3FailureCategory::Construction;
      break;
    case http::FailureCategory::Timeout:
      category = S3FailureCategory::Timeout;
      break;
    case http::FailureCategory::Response:
      category = S3FailureCategory::Response;
      break;
    case http::FailureCategory::Dispatch:
    case http::FailureCategory::Canceled:
      category = S3FailureCategory::Dispatch;
      break;
  }
  S3Failure out(category, failure.detail);
  out.deadline_passed = failure.deadline_passed;
  return out;
}

[[noreturn]] void throw_deadline() {
  S3Failure failure(S3FailureCategory::Timeout, "the deadline passed");
  failure.deadline_passed = true;
  throw failure;
}

[[noreturn]] void throw_cancelled() {
  S3Failure failure(S3FailureCategory::Dispatch, "the call was cancelled");
  failure.cancelled = true;
  throw failure;
}

// Pauses before attempt `attempt` (2 or later), never past the deadline, and
// no longer once the caller cancels.
void pause_before(int attempt, const std::optional<Clock::time_point>& deadline, const CancellationToken& cancel) {
  const std::chrono::milliseconds pause = kS3RetryPause.get() * (1 << (attempt - 2));
  if (deadline && deadline_after(pause) >= *deadline) {
    if (cancel.wait_for(*deadline - Clock::now())) throw_cancelled();
    throw_deadline();
  }
  if (cancel.wait_for(pause)) throw_cancelled();
}

}  // namespace

S3KeyFault s3_object_key_fault(std::string_view key) {
  if (key.find_first_not_of('/') == std::string_view::npos) return S3KeyFault::Empty;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (segment == "." || segment == "..") return S3KeyFault::DotSegment;
    start = end + 1;
  }
  return S3KeyFault::None;
}

std::string_view S3Failure::short_description() const {
  switch (category) {
    case S3FailureCategory::Construction:
      return "failed to construct request";
    case S3FailureCategory::Timeout:
      return "request has timed out";
    case S3FailureCategory::Dispatch:
      return "dispatch failure";
    case S3FailureCategory::Response:
      return "response error";
    case S3FailureCategory::Service:
      return "service error";
  }
  return "dispatch failure";
}

std::string S3Failure::diagnostic() const {
  std::string out(short_description());
  if (!detail.empty()) out += ": " + detail;
  if (code) out += fmt::format(" code={:?}", *code);
  if (message) out += fmt::format(" message={:?}", *message);
  if (status) out += fmt::format(" status={}", *status);
  return out;
}

struct S3Client::Plan {
  std::string_view method;
  std::optional<std::string_view> key;  // object operations
  s3::QueryParams query;
  std::optional<Clock::time_point> deadline;
  std::function<http::BodySource()> open_body;
  const S3ObjectSink* sink = nullptr;
  // The body of a successful answer, when there is no sink.
  std::string body;
};

S3Client::S3Client(const S3ConnectionConfig& config, const CancellationToken* cancel)
    : bucket_(config.bucket),
      region_(config.region),
      access_key_id_(config.access_key_id),
      secret_access_key_(config.secret_access_key),
      test_endpoint_(config.test_endpoint) {
  http::ClientOptions options;
  options.user_agent = "quorvalent/" QV_VERSION;
  if (test_endpoint_) options.extra_ca_file = test_endpoint_->extra_ca_file;
  http_ = std::make_unique<http::Client>(std::move(options));
  // Without a caller's token the client's own one serves the waits.
  if (cancel) cancel_ = *cancel;
}

S3Client::~S3Client() = default;
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;

void S3Client::execute(Plan& plan) {
  const Target target = resolve_target(bucket_, region_, test_endpoint_);
  if (plan.key) {
    switch (s3_object_key_fault(*plan.key)) {
      case S3KeyFault::None:
        break;
      case S3KeyFault::Empty:
        throw construction_failure("the object key names no object");
      case S3KeyFault::DotSegment:
        throw construction_failure("the object key has a \".\" or \"..\" segment");
    }
  }
  const std::string path = target.bucket_path + (plan.key ? "/" + s3::aws_uri_encode(*plan.key, true)
                                                           : (target.bucket_path.empty() ? "/" : ""));
  const std::string query = s3::canonical_query(plan.query);
  const std::string url = target.origin + path + (query.empty() ? "" : "?" + query);
  const std::string_view payload_hash = plan.open_body ? s3::kUnsignedPayload : s3::kEmptyPayloadHash;

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) pause_before(attempt, plan.deadline, cancel_);
    // A call dropped before (or between) attempts sends nothing more.
    if (cancel_.is_cancelled()) throw_cancelled();
    if (plan.deadline && Clock::now() >= *plan.deadline) throw_deadline();

    const std::string date = s3::amz_date(std::chrono::system_clock::now());
    s3::SigV4Request signing{plan.method, path, query, {{"host", target.host},
                                                        {"x-amz-content-sha256", std::string(payload_hash)},
                                                        {"x-amz-date", date}},
                             payload_hash};
    if (plan.open_body) signing.headers.emplace_back("content-type", "application/octet-stream");
    const std::string authorization = s3::sigv4_authorization(
        signing, s3::SigV4Credentials{access_key_id_, secret_access_key_, region_, kService, date});

    http::Request request;
    request.method = std::string(plan.method);
    request.url = url;
    for (const auto& [name, value] : signing.headers) request.headers.push_back(http::Header{name, value});
    request.headers.push_back(http::Header{"authorization", authorization});
    if (plan.open_body) {
      try {
        request.body = plan.open_body();
      } catch (const http::BodySourceError& failure) {
        throw S3Failure(S3FailureCategory::Dispatch, failure.what());
      }
    }

    bool success = false;
    std::string error_body;
    plan.body.clear();
    request.on_head = [&](const http::ResponseHead& head) {
      success = head.status >= 200 && head.status < 300;
      if (success && plan.sink && plan.sink->on_head) plan.sink->on_head(head);
    };
    request.on_body = [&](std::string_view bytes) {
      if (!success) {
        error_body.append(bytes.substr(0, kErrorBodyLimit - std::min(error_body.size(), kErrorBodyLimit)));
      } else if (!plan.sink) {
        plan.body.append(bytes);
      } else if (plan.sink->on_body) {
        plan.sink->on_body(bytes);
      }
    };

    http::Limits limits;
    limits.connect_timeout = kS3ConnectWait.get();
    limits.stall_timeout = kS3StallWait.get();
    limits.deadline = plan.deadline;
    limits.cancel = cancel_;
    const http::Outcome outcome = http_->perform(request, limits);

    if (outcome.failure) {
      if (outcome.failure->category == http::FailureCategory::Canceled) throw_cancelled();
      S3Failure failure = transport_failure(*outcome.failure);
      // Once a sink has been given the answer, the attempt cannot be repeated.
      failure.during_body = success && plan.sink != nullptr;
      if (!failure.during_body && transport_retryable(*outcome.failure) && attempt < kS3Attempts) continue;
      throw failure;
    }
    if (success) return;
    S3Failure failure = service_failure(outcome.head.status, error_body, plan.method == "HEAD");
    if (service_retryable(failure) && attempt < kS3Attempts) continue;
    throw failure;
  }
}

void S3Client::prepare_transport() {
  // A transport that cannot be loaded fails the request, which says why.
  http_->prepare();
}

S3ListPage S3Client::list_objects_v2(std::string_view prefix, std::string_view delimiter,
                                     const std::optional<std::string>& continuation_token) {
  Plan plan;
  plan.method = "GET";
  plan.query = {{"list-type", "2"}, {"delimiter", std::string(delimiter)}, {"prefix", std::string(prefix)}};
  if (continuation_token) plan.query.emplace_back("continuation-token", *continuation_token);
  execute(plan);
  return parse_list_page(plan.body);
}

void S3Client::head_bucket(Clock::time_point deadline) {
  Plan plan;
  plan.method = "HEAD";
  plan.deadline = deadline;
  execute(plan);
}

void S3Client::get_object(std::string_view key, const S3ObjectSink& sink) {
  Plan plan;
  plan.method = "GET";
  plan.key = key;
  plan.sink = &sink;
  execute(plan);
}

void S3Client::put_object(std::string_view key, const std::function<http::BodySource()>& open_body) {
  Plan plan;
  plan.method = "PUT";
  plan.key = key;
  plan.open_body = open_body;
  execute(plan);
}

void S3Client::delete_object(std::string_view key) {
  Plan plan;
  plan.method = "DELETE";
  plan.key = key;
  execute(plan);
}

S3Client build_s3_client(const S3ConnectionConfig& config, const CancellationToken* cancel) {
  return S3Client(config, cancel);
}

}  // namespace qv
