#include "apiclient/http/execute.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "apiclient/http/assertions.h"
#include "apiclient/http/send_errors.h"
#include "runtime/named_thread.h"
#include "text/ascii.h"
#include "apiclient/codec.h"
#include "apiclient/secrets.h"
#include "json/write.h"
#include "text/base64.h"
#include "text/bulk_memory.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSnippetLimit = 65'536;

bool is_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return text::is_http_token_char(c); });
}

// TAB and bytes 128 to 255 may be sent; other controls may not.
bool is_sendable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

// The header map sent: invalid pairs left out, a later pair of a name
// replacing the earlier one's value in its place.
std::vector<http::Header> header_map(const std::vector<NameValuePair>& headers) {
  std::vector<http::Header> out;
  for (const auto& [name, value] : headers) {
    if (!is_field_name(name) || !is_sendable_value(value)) continue;
    const auto held = std::find_if(out.begin(), out.end(), [&](const http::Header& header) {
      return text::equals_ignoring_ascii_case(header.name, name);
    });
    if (held != out.end()) {
      held->value = value;
    } else {
      out.push_back(http::Header{name, value});
    }
  }
  return out;
}

bool is_same_origin(const url::Url& a, const url::Url& b) {
  return text::equals_ignoring_ascii_case(a.scheme(), b.scheme()) &&
         text::ascii_lower(a.hostname()) == text::ascii_lower(b.hostname()) && a.effective_port() == b.effective_port();
}

std::vector<NameValuePair> keep_cross_origin_headers(const std::vector<NameValuePair>& headers,
                                                     const std::vector<std::string>& secret_names) {
  std::vector<NameValuePair> out;
  for (const NameValuePair& header : headers) {
    const std::string lower = text::ascii_lower(header.first);
    if (lower != "accept" && lower != "accept-language" && lower != "user-agent") continue;
    if (std::find(secret_names.begin(), secret_names.end(), lower) != secret_names.end()) continue;
    out.push_back(header);
  }
  return out;
}

void drop_content_type_headers(std::vector<NameValuePair>& headers) {
  std::erase_if(headers,
                [](const NameValuePair& header) { return text::equals_ignoring_ascii_case(header.first, "content-type"); });
}

// Response headers grouped by name in the order names first appear, a value
// that is not visible ASCII (or TAB) as the empty text.
std::vector<NameValuePair> collect_response_headers(const std::vector<http::Header>& received) {
  std::vector<NameValuePair> out;
  out.reserve(received.size());
  std::vector<bool> taken(received.size(), false);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (taken[i]) continue;
    for (std::size_t j = i; j < received.size(); ++j) {
      if (taken[j] || received[j].name != received[i].name) continue;
      taken[j] = true;
      out.emplace_back(received[j].name, is_visible_ascii(received[j].value) ? received[j].value : std::string());
    }
  }
  return out;
}

// Ends a transfer from its head callback: a redirect to follow (its body is
// not read), or a declared body above the limit.
struct FollowRedirect {};
struct DeclaredTooLarge {
  std::uint64_t length;
};

std::optional<std::uint64_t> declared_length(const http::ResponseHead& head) {
  const std::string* text = head.find("content-length");
  if (text == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (failed != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

struct FinalResponse {
  http::ResponseHead head;
  // Bytes as the answer takes them over (json::base64_bytes).
  std::vector<std::uint8_t> kept;
  std::uint64_t size = 0;

  std::string_view kept_view() const { return {reinterpret_cast<const char*>(kept.data()), kept.size()}; }
};

// The observer of the kept body reads its buffer until it is told to stop:
// on every way out of the execution but the one that hands the buffer on
// in the result, it is told before the buffer goes.
class BodyWatch {
 public:
  explicit BodyWatch(ApiBodyObserver* observer) : observer_(observer) {}
  ~BodyWatch() { abandon(); }
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;

  bool watching() const { return begun_; }
  void begin(const std::vector<std::uint8_t>& buffer, std::size_t expected) {
    if (observer_ == nullptr) return;
    observer_->begin(reinterpret_cast<const char*>(buffer.data()), expected);
    begun_ = true;
  }
  void arrived(std::size_t size) {
    if (begun_) observer_->arrived(size);
  }
  void ended(std::size_t size) {
    if (begun_) observer_->ended(size);
  }
  void abandon() {
    if (begun_) observer_->abandon();
    begun_ = false;
  }
  // The buffer lives on in the result.
  void hand_on() { begun_ = false; }

 private:
  ApiBodyObserver* observer_;
  bool begun_ = false;
};

// Faults in the pages of a buffer sized for a large body on a thread of its
// own while the body arrives: the kernel's making of fresh zeroed pages then
// runs beside the transfer, not inside each copy of received bytes (nor in
// the base64 text written over them later). The buffer must not move or go
// before join(). The pages go a few megabytes a call: while a call runs,
// the process's other mappings wait (a thread's stack, a large allocation),
// and the body's writer starts its threads meanwhile.
class Prefault {
 public:
  Prefault() = default;
  ~Prefault() { join(); }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  void start(const std::vector<std::uint8_t>& buffer) {
    join();
#ifdef MADV_POPULATE_WRITE
    if (buffer.capacity() < text::kBulkBytes) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(buffer.data()) + page - 1) & ~(page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.capacity()) & ~(page - 1);
    if (first >= last) return;
    // Only a hint: a kernel without it leaves the faults where they were.
    thread_ = NamedThread("qv-api-prefault", [first, last] {
      for (std::uintptr_t at = first; at < last; at += kStepBytes) {
        if (::madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(kStepBytes, last - at),
                      MADV_POPULATE_WRITE) != 0) {
          return;
        }
      }
    });
#endif
  }
  void join() { thread_.join(); }

 private:
  static constexpr std::uintptr_t kStepBytes = 4 * 1024 * 1024;
  NamedThread thread_;
};

}  // namespace

std::string_view api_status_text(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// The answer's fields with `body` as its "bodyBase64"; the result's own
// body is not encoded.
Json send_answer_with(ApiSendResult result, Json body) {
  result.history_body = std::vector<std::uint8_t>();
  result.body_base64.clear();
  Json answer = json::encode(std::move(result));
  answer["bodyBase64"] = std::move(body);
  return answer;
}

}  // namespace

Json api_send_answer(ApiSendResult result) {
  Json body = json::base64_bytes(std::move(result.history_body));
  return send_answer_with(std::move(result), std::move(body));
}

Json api_send_answer(ApiSendResult result, std::string_view body) {
  return send_answer_with(std::move(result), json::lent_base64_bytes(body));
}

std::optional<ApiRedirect> decide_api_redirect(std::string_view method, long status) {
  switch (status) {
    case 301:
    case 302:
      return ApiRedirect{text::equals_ignoring_ascii_case(method, "POST") ? "GET" : std::string(method), false};
    case 303:
      return ApiRedirect{"GET", false};
    case 307:
    case 308:
      return ApiRedirect{std::string(method), true};
    default:
      return std::nullopt;
  }
}

bool is_textual_response(const std::vector<NameValuePair>& headers) {
  const auto found = std::find_if(headers.begin(), headers.end(), [](const NameValuePair& header) {
    return text::equals_ignoring_ascii_case(header.first, "content-type");
  });
  if (found == headers.end()) return false;
  const std::string type = text::ascii_lower(found->second);
  return type.starts_with("text/") || type.find("json") != std::string::npos ||
         type.find("xml") != std::string::npos || type.find("javascript") != std::string::npos ||
         type.find("x-www-form-urlencoded") != std::string::npos;
}

std::vector<NameValuePair> parse_response_cookies(const std::vector<NameValuePair>& headers) {
  std::vector<NameValuePair> out;
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignoring_ascii_case(name, "set-cookie")) continue;
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace_back(std::string(text::trim_white_space(pair.substr(0, equals))),
                     std::string(text::trim_white_space(pair.substr(equals + 1))));
  }
  return out;
}

ApiSendResult execute_api_request(CredentialStore& credentials, ApiHttpState& http_state,
                                  const std::string& execution_id, const std::string& window,
                                  const ApiRequestContext& context, const ApiRequest& request,
                                  const CancellationToken* caller_cancel, ApiBodyObserver* body_observer) {
  const CancellationToken cancel = caller_cancel ? caller_cancel->child() : CancellationToken();
  const ApiHttpState::Registration registration = http_state.register_execution(execution_id, window, cancel);
  const std::shared_ptr<http::Client> client = http_state.client(request.settings.allow_invalid_tls_certificates);
  const std::shared_ptr<http::Client> token_client = http_state.client(false);

  PreparedApiRequest prepared =
      prepare_api_request(credentials, context, request, ApiNetworkAccess{*token_client, cancel});
  const SecretMasker masker(prepared.mask_secrets);
  const auto timeout = std::chrono::milliseconds(api_request_timeout_ms(request.settings));

  std::string method = prepared.method;
  url::Url current = prepared.url;
  std::vector<NameValuePair> headers = prepared.headers;
  auto basic = prepared.basic_credentials;
  std::optional<std::string> bytes_body;
  std::optional<std::vector<MultipartPart>> multipart;
  if (auto* bytes = std::get_if<std::string>(&prepared.body)) bytes_body = std::move(*bytes);
  if (auto* parts = std::get_if<std::vector<MultipartPart>>(&prepared.body)) multipart = std::move(*parts);
  int redirects = 0;
  bool redirected = false;

  const Clock::time_point start = Clock::now();
  // One response a hop; only the last one's body is read. The watch comes
  // after the response whose buffer it watches, so it ends first.
  FinalResponse final;
  Prefault prefault;
  BodyWatch watch(body_observer);
  while (true) {
    if (cancel.is_cancelled()) throw api_canceled_error();
    http::Request hop;
    hop.method = method;
    hop.url = current.href();
    hop.headers = header_map(headers);
    // An Authorization header the request sets itself wins over Basic.
    const bool explicit_authorization =
        std::any_of(hop.headers.begin(), hop.headers.end(),
                    [](const http::Header& header) { return text::equals_ignoring_ascii_case(header.name, "authorization"); });
    if (basic && !explicit_authorization) {
      hop.headers.push_back(
          http::Header{"Authorization", "Basic " + text::base64_encode(basic->first + ":" + basic->second)});
    }
    std::string multipart_bytes;
    if (multipart) {
      const std::string boundary = http::new_multipart_boundary();
      multipart_bytes = http::encode_multipart_form(*multipart, boundary);
      multipart.reset();
      std::erase_if(hop.headers, [](const http::Header& header) {
        return text::equals_ignoring_ascii_case(header.name, "content-type");
      });
      hop.headers.push_back(http::Header{"Content-Type", "multipart/form-data; boundary=" + boundary});
      hop.body = http::memory_body(multipart_bytes);
    } else if (bytes_body) {
      hop.body = http::memory_body(*bytes_body);
    }

    std::optional<ApiRedirect> next;
    std::optional<url::Url> next_url;
    FinalResponse& response = final;
    prefault.join();
    response = FinalResponse();
    hop.on_head = [&](const http::ResponseHead& head) {
      if ((next = decide_api_redirect(method, head.status))) {
        const std::string* location = head.find("location");
        if (location != nullptr && is_visible_ascii(*location)) {
          if (url::UrlResult resolved = url::parse_url(*location, current)) {
            next_url = std::move(resolved).value();
            throw FollowRedirect{};
          }
        }
      }
      response.head = head;
      if (method != "HEAD") {
        if (const auto length = declared_length(head)) {
          if (*length > kApiResponseBodyLimit) throw DeclaredTooLarge{*length};
          // The declared length sizes the buffer once; it stays put, so a
          // copy of the body can be written from it while it arrives, and
          // the answer takes it over as it is.
          response.kept.reserve(static_cast<std::size_t>(*length));
          prefault.start(response.kept);
          watch.begin(response.kept, static_cast<std::size_t>(*length));
        }
      }
    };
    hop.on_body = [&response, &watch, &prefault](std::string_view piece) {
      response.size += piece.size();
      if (response.kept.size() < kApiResponseBodyLimit) {
        piece = piece.substr(0, kApiResponseBodyLimit - response.kept.size());
        if (response.kept.size() + piece.size() > response.kept.capacity()) {
          // More than declared: the buffer moves, and nothing may read it.
          watch.abandon();
          prefault.join();
          response.kept.reserve(std::max(response.kept.capacity() * 2, response.kept.size() + piece.size()));
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
        response.kept.insert(response.kept.end(), bytes, bytes + piece.size());
        watch.arrived(response.kept.size());
      }
    };
    http::Limits limits;
    limits.connect_timeout = timeout;
    limits.stall_timeout = timeout;
    limits.deadline = deadline_after(timeout);
    limits.cancel = cancel;

    http::Outcome outcome;
    try {
      outcome = client->perform(hop, limits);
    } catch (const FollowRedirect&) {
      if (redirects == kMaxApiRedirects) {
        throw validation_error(fmt::format("Excedeu o limite de {} redirecionamentos.", kMaxApiRedirects));
      }
      ++redirects;
      if (!is_same_origin(*next_url, current)) {
        headers = keep_cross_origin_headers(headers, prepared.secret_header_names);
        basic.reset();
      }
      if (!next->keeps_body) {
        bytes_body.reset();
        drop_content_type_headers(headers);
      }
      method = next->method;
      current = std::move(*next_url);
      redirected = true;
      continue;
    } catch (const DeclaredTooLarge& declared) {
      throw validation_error(
          fmt::format("A resposta declara {} bytes, acima do limite de {} bytes suportado pelo visualizador.",
                      declared.length, kApiResponseBodyLimit));
    }
    if (outcome.failure) {
      if (cancel.is_cancelled()) throw api_canceled_error();
      throw map_api_send_error(*outcome.failure, current.hostname(), masker);
    }
    break;
  }
  watch.ended(final.kept.size());
  prefault.join();
  const auto elapsed = Clock::now() - start;
  const auto duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  const std::vector<NameValuePair> received = collect_response_headers(final.head.headers);
  const auto status = static_cast<std::uint16_t>(final.head.status);
  const bool truncated = final.size > kApiResponseBodyLimit;

  ApiSendResult result;
  result.status = status;
  result.status_text = std::string(api_status_text(status));
  result.duration_ms = duration_ms;
  result.size_bytes = final.size;
  result.headers = masker.mask_values(received);
  result.cookies = masker.mask_values(parse_response_cookies(received));
  result.body_truncated = truncated;
  result.final_url = mask_url_secrets(masker.mask(current.href()), kApiSecretMask);
  result.redirected = redirected;
  result.assertion_results = run_api_assertions(request.settings.assertions, status, duration_ms, received,
                                                final.kept_view(), truncated);
  for (ApiAssertionResult& assertion : result.assertion_results) {
    masker.mask_in_place(assertion.label);
    masker.mask_in_place(assertion.actual);
    masker.mask_in_place(assertion.message);
  }
  if (is_textual_response(received)) {
    // Valid text without a secret is its own lossy, masked reading: the
    // bytes move, uncopied. A body the history keeps in another form is not
    // the one being copied.
    const bool valid = text::is_valid_utf8(final.kept_view());
    const bool rewritten = !valid || (!masker.empty() && masker.occurs_in(final.kept_view()));
    std::string text;
    if (rewritten) {
      watch.abandon();
      text = valid ? std::string(final.kept_view()) : text::utf8_lossy(final.kept_view());
      final.kept = std::vector<std::uint8_t>();
    }
    const std::string_view whole = rewritten ? std::string_view(text) : final.kept_view();
    if (!whole.empty()) {
      std::string_view snippet = whole;
      if (snippet.size() > kSnippetLimit) {
        snippet = snippet.substr(0, kSnippetLimit);
        snippet.remove_suffix(text::incomplete_utf8_tail(snippet));
      }
      result.history_snippet = masker.mask(snippet);
      result.history_snippet_truncated = snippet.size() < whole.size();
    }
    if (rewritten) {
      masker.mask_in_place(text);
      result.history_body.assign(text.begin(), text.end());
    } else {
      result.history_body = std::move(final.kept);
    }
  } else {
    result.history_body = std::move(final.kept);
  }
  watch.hand_on();
  result.history_headers = result.headers;
  result.unresolved_variables = std::move(prepared.unresolved_variables);
  result.resolved_method = std::move(prepared.method);
  result.resolved_url_masked = std::move(prepared.resolved_url_masked);
  result.resolved_headers_masked = std::move(prepared.resolved_headers_masked);
  result.curl_command = std::move(prepared.curl_command);
  return result;
}

}  // namespace qv
