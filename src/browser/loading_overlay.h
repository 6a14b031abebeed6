// The loading notice every top-level document of a browser session shows
// from its creation until its first load event, again when it unloads or
// submits a form.
#pragma once

#include <string_view>

namespace qv::browser {

std::string_view loading_overlay_script();

}  // namespace qv::browser
