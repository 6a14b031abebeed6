// What the user is told when an exchange of the API client (a request or an
// OAuth2 token request) could not be completed.
#pragma once

#include <string_view>

#include "apiclient/http/variables.h"
#include "curl_transport/transport.h"
#include "errors/app_error.h"

namespace qv {

// A time-out, an unknown host, a refused certificate, another failure while
// connecting, or anything else (logged as a warning). `host` is the request
// URL's host as serialized, empty when it has none. Texts are masked with
// `masker`, so neither the answer nor the log shows a secret.
AppError map_api_send_error(const http::TransferFailure& failure, std::string_view host, const SecretMasker& masker);

// kind canceled, "Transferência cancelada.".
AppError api_canceled_error();

}  // namespace qv
