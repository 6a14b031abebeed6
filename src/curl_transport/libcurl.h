// libcurl is opened on first use (see platform/lazy_library.h).
#pragma once

namespace qv::http {

// Opens libcurl and resolves every function the transport calls, once.
// Throws platform::LibraryUnavailable when that fails.
void load_libcurl();

}  // namespace qv::http
