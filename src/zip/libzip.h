// libzip is opened on first use (see platform/lazy_library.h).
#pragma once

namespace qv::zip {

// Opens libzip and resolves every function this program calls, once.
// Throws platform::LibraryUnavailable when that fails.
void load_libzip();

}  // namespace qv::zip
