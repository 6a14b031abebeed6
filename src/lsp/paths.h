// Document paths and the "file:" URIs the servers receive. Workspace folders
// are POSIX paths here, local or on an SSH host alike, so containment is one
// byte-for-byte rule, a backslash is an ordinary name character (percent-
// encoded in a URI), and a URI maps back to exactly the path it came from.
// None of these touch the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kMaxLspDocumentPathBytes = 4096;

// Throws validation "O caminho do documento LSP é inválido." for a path that
// is empty, over 4,096 bytes, holds NUL, LF or CR, or has a ".." piece
// (split at "/" and at backslashes); permission_denied_error(path) for one
// that is neither the root nor inside it.
void check_lsp_document_path(std::string_view root, std::string_view path);

// "file://" followed by the path, percent-encoded byte by byte where a URI
// needs it.
std::string path_to_lsp_uri(std::string_view path);
// The path of a "file://" URI; none for another scheme or a text whose
// decoded bytes are not UTF-8.
std::optional<std::string> lsp_uri_to_path(std::string_view uri);
// The folder's last name; "workspace" when it has none.
std::string workspace_folder_name(std::string_view path);

}  // namespace qv
