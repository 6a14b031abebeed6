// Reading the live page of a session: the reductions of the DevTools answers
// for the performance counters, the outline of landmarks and controls, the
// screenshot and the picked element, each bounded before the UI sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv::browser {

inline constexpr std::size_t kMaxMetrics = 128;
inline constexpr std::size_t kMaxMetricNameBytes = 80;
inline constexpr std::size_t kMaxOutlineNodes = 200;
inline constexpr std::size_t kOutlineNameCharacters = 300;
inline constexpr std::size_t kMaxScreenshotBase64 = 8388608;
inline constexpr std::size_t kMaxAttributePairs = 40;
inline constexpr std::size_t kAttributeValueBytes = 300;
inline constexpr std::size_t kMaxClasses = 20;
inline constexpr std::size_t kRoleCharacters = 100;

// {"format":"png","fromSurface":true,"captureBeyondViewport":false}
std::string_view screenshot_parameters();
// The overlay configuration of an element pick, keys in ascending order.
Json element_pick_configuration();

// `Performance.getMetrics` → a map from metric name to finite number.
Json reduce_performance_metrics(const Json& answer);
// `Accessibility.getFullAXTree` → {"nodes": [...], "truncated": bool}.
Json reduce_dom_outline(const Json& answer);
// `Page.captureScreenshot` → the screenshot record; throws the internal error
// for an answer without image text and the validation error above 6 MiB.
Json screenshot_result(const Json& answer, std::string_view session_id, std::int64_t captured_at);

// The allow-listed attributes of a DOM node's name/value list, keyed by their
// lower-case name, with secrets and address query values redacted.
std::map<std::string, std::string> sanitize_element_attributes(const Json& attributes);

// The picked element from the answers of `DOM.describeNode` (parsed),
// `Accessibility.getPartialAXTree` (nothing when its text was not JSON) and
// `DOM.getBoxModel` (nothing when the call failed).
Json describe_selected_element(std::uint64_t node_id, const Json& described, const std::optional<Json>& accessibility,
                               const std::optional<Json>& box_model);

}  // namespace qv::browser
