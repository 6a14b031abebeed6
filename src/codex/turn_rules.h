// Pure rules of a turn: which attachments go as images, which texts are
// turn identifiers, the answer of the commands that start a turn, and how
// many files a diff touches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv {

// png, jpg, jpeg or webp in any ASCII case, by the last component's
// extension.
bool is_codex_image_attachment(std::string_view path);
// The text forms of RFC 9562: plain, hyphenated, braced or urn:uuid:.
bool is_uuid_text(std::string_view text);
// {"turnId": ...}: the answer of the commands that start a turn, and its
// compact text.
Json codex_turn_id_json(std::string turn_id);
std::string serialize_turn_id_result(std::string_view turn_id);
// The number of "diff --git " lines, or 1 when there is none.
std::uint64_t count_diff_files(std::string_view diff);

}  // namespace qv
