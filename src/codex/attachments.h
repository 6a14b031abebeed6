// Files the user attaches to a message: each becomes a new file of the
// application's attachment folder (a chosen file is copied, a chosen folder is
// described by a small text, pasted bytes are written), and staged texts can
// be read back from there. A staged file is created exclusively and never
// overwritten; a write or copy that fails leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

inline constexpr std::uint64_t kCodexAttachmentLimit = 104'857'600;
inline constexpr std::uint64_t kCodexStagedTextLimit = 10'485'760;

struct CodexAttachmentInfo {
  std::string path;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};
Json codex_attachment_info_json(const CodexAttachmentInfo& info);

// "codex-attachments" in the application's cache folder, created when
// missing.
std::filesystem::path codex_attachment_dir();
// (stem, extension) of the last component of a name or path.
std::pair<std::string, std::string> split_attachment_name(std::string_view name);
// The media type of a file extension from the system's table of types;
// "application/octet-stream" when it has none.
std::string codex_mime_for_extension(std::string_view extension);

std::string stage_codex_image(std::string_view name, std::string_view mime, const std::vector<std::uint8_t>& bytes);
CodexAttachmentInfo prepare_codex_attachment(const std::string& path);
std::string read_codex_staged_text(const std::string& path);

}  // namespace qv
