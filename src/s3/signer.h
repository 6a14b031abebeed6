// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign, the signing key and the Authorization header.
//
// S3 signs the path exactly as it is sent (encoded once, never normalised),
// so the canonical URI is the request's encoded path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/secret_string.h"

namespace qv::s3 {

// The payload hash of a request without a body, and of one whose body is not
// hashed.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// AWS's URI encoding: letters, digits, "-", ".", "_" and "~" stay, every
// other byte becomes %XX in upper case; "/" stays only with `keep_slash`.
std::string aws_uri_encode(std::string_view text, bool keep_slash);

// Query parameters (decoded names and values) as both the URL and the
// canonical request carry them: each encoded, sorted by name then value,
// "name=value" joined with "&" ("name=" for an empty value).
using QueryParams = std::vector<std::pair<std::string, std::string>>;
std::string canonical_query(const QueryParams& params);

// "20130524T000000Z": the request time in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

struct SigV4Request {
  std::string_view method;
  std::string_view canonical_uri;  // the encoded path as sent
  std::string_view canonical_query;
  // Every header to sign, "host" and "x-amz-date" included, in any order and
  // case; values are trimmed and inner runs of blanks folded.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_hash;
};

struct SigV4Credentials {
  std::string_view access_key_id;
  const SecretString& secret_access_key;
  std::string_view region;
  std::string_view service;
  std::string_view amz_date;
};

// The canonical request text (newline-separated, no trailing newline).
std::string canonical_request(const SigV4Request& request);

// The value of the Authorization header:
// "AWS4-HMAC-SHA256 Credential=<id>/<date>/<region>/<service>/aws4_request,
// SignedHeaders=<names>,Signature=<hex>".
std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials);

}  // namespace qv::s3
