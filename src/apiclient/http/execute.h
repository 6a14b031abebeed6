// Sending one request of the API client: registered under the caller's
// execution id so that its window can cancel it, prepared, sent through the
// client its TLS setting picks, redirects followed here (at most ten), the
// body read with at most 50 MiB kept, secrets masked in everything handed
// back, and the request's assertions run on the unmasked response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/body_observer.h"
#include "apiclient/http/http_state.h"
#include "apiclient/http/prepare.h"
#include "apiclient/model.h"
#include "apiclient/store.h"
#include "json/json_fwd.h"

namespace qv {

inline constexpr int kMaxApiRedirects = 10;
inline constexpr std::uint64_t kApiResponseBodyLimit = 52'428'800;

// The result's `body_base64` is left empty (api_send_answer fills it).
// `body_observer`, when given, is told of the kept body while it arrives, if
// its length was declared; when the body ends as the history keeps it, the
// result's history body holds the very buffer it watched.
// Throws AppError: the canceled error when the window (or `caller_cancel`,
// the caller giving up) cancelled the execution while it prepared, sent or
// read; the preparation's; the send failure's; the redirect limit's; the
// declared size's.
ApiSendResult execute_api_request(CredentialStore& credentials, ApiHttpState& http_state,
                                  const std::string& execution_id, const std::string& window,
                                  const ApiRequestContext& context, const ApiRequest& request,
                                  const CancellationToken* caller_cancel = nullptr,
                                  ApiBodyObserver* body_observer = nullptr);

// The answer of a send: the result's fields in their order, its
// "bodyBase64" the base64 text of the history body, which the UI sees as the
// history keeps it (masked when textual). The answer takes the body's bytes
// over as they are and writes their text only as it goes out
// (json::base64_bytes), so the text is never held whole beside them: call
// it once the history has what it needs of the body.
Json api_send_answer(ApiSendResult result);
// The same answer lending `body`, the result's history body held elsewhere
// (json::lent_base64_bytes): it must stay as it is until the answer is out.
Json api_send_answer(ApiSendResult result, std::string_view body);

// The registered reason phrase of a status from 100 to 511 in its usual
// wording (203, 413, 418 and 422 as most HTTP libraries write them); empty
// for any other status. The phrase a server sends is never shown.
std::string_view api_status_text(std::uint16_t status);

// The method of the next request after `status`, and whether the body stays;
// nothing when the status is no redirect to follow.
struct ApiRedirect {
  std::string method;
  bool keeps_body = false;
};
std::optional<ApiRedirect> decide_api_redirect(std::string_view method, long status);

// A response is textual when its first Content-Type is text/..., or names
// json, xml, javascript or x-www-form-urlencoded.
bool is_textual_response(const std::vector<NameValuePair>& headers);

// Cookies of the Set-Cookie headers: (name, value) up to the first ";",
// both trimmed; a value without "=" gives none.
std::vector<NameValuePair> parse_response_cookies(const std::vector<NameValuePair>& headers);

}  // namespace qv
