// The compact JSON form that peers expecting sorted maps read: the members of
// every object in ascending byte order of their names, whatever order they
// were inserted in.
#pragma once

#include <string>

#include "json/json.h"

namespace qv::json {

void append_compact_sorted(std::string& out, const Json& value);

}  // namespace qv::json
