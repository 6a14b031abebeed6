// How an update step gives up: a refused input, or a failed system call with
// its errno.
#pragma once

#include <string_view>

#include "errors/app_error.h"
#include "errors/error_mapping.h"

namespace qv::codex_update {

[[noreturn]] inline void refuse(std::string_view message) { throw validation_error(message); }
[[noreturn]] inline void refuse_errno(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

}  // namespace qv::codex_update
