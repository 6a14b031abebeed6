// libarchive is opened on first use (see platform/lazy_library.h).
#pragma once

namespace qv {

// Opens libarchive and resolves every function this program calls, once.
// Throws platform::LibraryUnavailable when that fails.
void load_libarchive();

}  // namespace qv
