// The checks a DOCX export makes before anything is written: the target's
// name and the package itself (base64, ZIP structure, entry names, the
// declared uncompressed total, the three parts every document needs). The
// package is never inflated; these checks bound what a later reader would
// face, they do not read the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::documents {

inline constexpr std::uint64_t kDocxBase64Limit = 134'217'728;
inline constexpr std::uint64_t kDocxBytesLimit = 67'108'864;
inline constexpr std::uint64_t kDocxEntryLimit = 4'096;
inline constexpr std::uint64_t kDocxUncompressedLimit = 134'217'728;

// Refuses an empty path, a NUL anywhere, or a name that does not end in
// ".docx" in any ASCII letter case. Throws AppError.
void check_docx_target_path(std::string_view path);

// Whether an entry name stays inside the package, splitting at "/" and "\"
// alike whatever the platform: a drive prefix, a leading separator, a NUL or
// a ".." above the top make it unsafe.
bool is_enclosed_entry_name(std::string_view name);

// The decoded bytes (the buffer to hash and write) or a validation AppError.
// The text is decoded over itself: the bytes come back in the text's own
// buffer, so a document of tens of megabytes is never held twice.
std::string validate_docx_package(std::string content_base64);

}  // namespace qv::documents
