// The areas linked into the application, in their declared positions.
#pragma once

#include <vector>

#include "shell/area.h"

namespace qv {

// Built by the build from the areas' qv_area lines.
const std::vector<const AreaDescriptor*>& linked_areas();

}  // namespace qv
