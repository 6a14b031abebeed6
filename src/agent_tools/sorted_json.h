// Object members in the order the agent program expects of what the back
// end builds for it.
#pragma once

#include "json/json.h"

namespace qv {

// A copy whose objects have their members in ascending byte order of the
// names, at every depth: the order the program expects of what the back end
// builds.
Json sorted_json_members(const Json& value);

}  // namespace qv
