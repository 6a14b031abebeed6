// The JSON value type used across the code base. Objects keep insertion order,
// so records are written in the order their fields are declared.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
}  // namespace qv
