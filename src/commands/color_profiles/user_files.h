// The files the user picks in the import and export dialogs of colour
// profiles and keybindings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Reads a regular file (links followed) of at most `limit` bytes. Gives none
// when the file is larger, which is known from its size before any byte is
// read and confirmed while reading, should it grow meanwhile. Devices, FIFOs
// and folders are refused without being read, so none of them can block the
// call or fill memory. Throws AppError.
std::optional<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit);

// Replaces the content of the file at `path` (a link is followed) through a
// new file in the same folder that takes the old one's place only once it is
// complete on disk: a failure leaves the old content as it was, and no
// temporary or backup file behind. A new file gets the usual permissions
// (0666 less the umask), a replaced one keeps its own. Throws AppError.
void replace_user_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv
