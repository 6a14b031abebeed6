// The named waits of the whole application, for the tools that set one by
// its name from outside (the developer tool's --wait).
#pragma once

#include <span>
#include <string_view>

namespace qv {

std::span<const std::string_view> known_wait_names();
bool is_known_wait(std::string_view name);

}  // namespace qv
