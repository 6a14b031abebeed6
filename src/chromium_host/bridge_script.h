// The script every application page gets before its own: it gives the page
// window.__QUORVALENT__ with invoke(name, args) -> Promise and
// listen(event, handler), talks to the host through one binding, keeps the
// window's title, reports the page's size and keeps the browser's own keys
// away from the page where asked.
#pragma once

#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace qv {

inline constexpr std::string_view kBindingName = "__quorvalentHost";

// For the window titled `title`, on pages of `origin`.
std::string bridge_script(std::string_view origin, std::string_view title);
// Swallows the browser's shortcuts (reload, find, print, zoom, inspector).
std::string accelerator_block_script();

// The expression that settles the page's call `id` with `value`, its text
// written once into the expression's own buffer: an answer of many
// megabytes is not held a second time as text of its own.
std::string settle_expression(std::uint64_t id, bool ok, const Json& value);
// The expression that hands `event` with `payload` to the page's listeners.
std::string emit_expression(std::string_view event_json, std::string_view payload_json);

}  // namespace qv
