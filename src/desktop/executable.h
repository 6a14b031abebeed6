#pragma once

#include <filesystem>

namespace qv {

// The running program's own file. Throws the internal AppError when the
// system cannot tell.
std::filesystem::path current_executable();

}  // namespace qv
