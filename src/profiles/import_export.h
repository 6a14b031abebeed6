// The two plain file commands behind profile import and export: the UI
// composes and reads the text; the back end only moves it between the UI and
// the file the user picked.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Larger than any export of profiles; a bigger file is refused before it is read.
inline constexpr std::uint64_t kMaxImportFileBytes = 16ull * 1024 * 1024;

// The whole text of a regular file of at most kMaxImportFileBytes, which must
// be valid UTF-8 (a byte-order mark stays). Anything else (a folder, a FIFO,
// a device) is refused without reading it. Throws AppError.
std::string read_import_file(const std::string& path);

// Replaces the file at `path` with `contents` through a temporary file in the
// same folder, so that a failure leaves the previous file whole. The folder
// must exist; an existing path must be a regular file (a link to one is
// followed). Throws AppError.
void write_export_file(const std::string& path, const std::string& contents);

}  // namespace qv
