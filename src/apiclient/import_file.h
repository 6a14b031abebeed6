// Reading an import or collection file whole, within the import size limit.
#pragma once

#include <filesystem>
#include <string>

namespace qv {

// The bytes of the file at `path`. The size is checked from the open file
// before anything is read (file_too_large), and a file that grows while it
// is read is held to the same limit. Something that is not a regular file is
// refused as a validation error when `refuse_other_kinds`, else as the
// system reports it. Throws AppError.
std::string read_import_bytes(const std::filesystem::path& path, bool refuse_other_kinds);

}  // namespace qv
