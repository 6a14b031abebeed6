// The checks a request carries in its settings, run on each response. A
// failed check is a result, never an error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "apiclient/model.h"

namespace qv {

// One result per enabled assertion, in list order. `body` is the kept part of
// the response; `truncated` says more was received.
std::vector<ApiAssertionResult> run_api_assertions(const std::vector<ApiAssertion>& assertions, std::uint16_t status,
                                                   std::uint64_t elapsed_ms, const std::vector<NameValuePair>& headers,
                                                   std::string_view body, bool truncated);

}  // namespace qv
