#include "sftp/remote_values.h"

#include "errors/error_mapping.h"
#include "text/digest.h"
#include "text/time_text.h"

namespace qv {

std::string content_sha256(std::string_view bytes) { return text::sha256_hex(bytes); }

std::optional<std::string> format_remote_mtime(std::optional<std::uint32_t> mtime) {
  if (!mtime || *mtime == 0) return std::nullopt;
  return text::rfc3339_seconds(*mtime);
}

std::optional<std::string> format_listing_mtime(std::optional<std::uint32_t> mtime) {
  if (!mtime) return std::nullopt;
  return text::rfc3339_seconds(*mtime);
}

bool is_folder_attributes(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 040000) != 0;
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

void refuse_unsendable_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw validation_error("O caminho remoto é inválido.");
}

}  // namespace qv
