#include "s3/signer.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "text/digest.h"
#include "text/unicode.h"

namespace qv::s3 {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

struct CanonicalHeaders {
  std::string lines;   // "name:value\n" per header
  std::string names;   // "name;name"
};

CanonicalHeaders canonical_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) sorted.emplace_back(text::ascii_lower(name), canonical_header_value(value));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Repeated names sign as one line with their values joined by commas.
    if (i > 0 && sorted[i].first == sorted[i - 1].first) {
      out.lines.pop_back();
      out.lines += "," + sorted[i].second + "\n";
      continue;
    }
    out.lines += sorted[i].first + ":" + sorted[i].second + "\n";
    if (!out.names.empty()) out.names.push_back(';');
    out.names += sorted[i].first;
  }
  return out;
}

std::string canonical_request_text(const SigV4Request& request, const CanonicalHeaders& headers) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_uri, request.canonical_query,
                     headers.lines, headers.names, request.payload_hash);
}

std::string_view as_view(const text::Sha256Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::string aws_uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

std::string canonical_query(const QueryParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(aws_uri_encode(name, false), aws_uri_encode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string canonical_request(const SigV4Request& request) {
  return canonical_request_text(request, canonical_headers(request.headers));
}

std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials) {
  const CanonicalHeaders headers = canonical_headers(request.headers);
  const std::string_view date = credentials.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, credentials.region, credentials.service);
  const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", credentials.amz_date, scope,
                                                 text::sha256_hex(canonical_request_text(request, headers)));

  std::string key_seed = "AWS4";
  key_seed.append(credentials.secret_access_key.view());
  const text::Sha256Digest date_key = text::hmac_sha256(key_seed, date);
  wipe_string(key_seed);
  const text::Sha256Digest region_key = text::hmac_sha256(as_view(date_key), credentials.region);
  const text::Sha256Digest service_key = text::hmac_sha256(as_view(region_key), credentials.service);
  const text::Sha256Digest signing_key = text::hmac_sha256(as_view(service_key), "aws4_request");
  const text::Sha256Digest signature = text::hmac_sha256(as_view(signing_key), string_to_sign);

  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}", credentials.access_key_id,
                     scope, headers.names, text::hex_lower(signature));
}

}  // namespace qv::s3
