// Storing a finished DOCX at a local path or at a path on an SSH server. The
// bytes are written exactly as received, after their checks, so that the
// target never holds a half-written file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"

namespace qv {
class KeyedLocks;
class RemoteIndexStore;
class SftpClient;
}  // namespace qv

namespace qv::documents {

struct DocumentExportResult {
  std::uint64_t size = 0;
  std::string content_hash;
};

// The base64 text is decoded over itself (validate_docx_package).
// Any absolute local path the user chose. With an expected hash the current
// file must hash to it exactly. An existing file keeps its permission bits.
// Throws AppError.
DocumentExportResult export_docx_local(std::string_view path, std::string content_base64,
                                       const std::optional<std::string>& expected_hash);

// The checks and writes after the session's window check: the package, the
// optional conflict check and the replacement, under the path's lock in
// `saves`. Throws AppError.
DocumentExportResult export_docx_remote(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                        std::string content_base64,
                                        const std::optional<std::string>& expected_hash);

}  // namespace qv::documents

template <>
struct qv::json::Codec<qv::documents::DocumentExportResult> : qv::json::Declared<qv::documents::DocumentExportResult> {
};
QV_JSON_DECLARED(qv::documents::DocumentExportResult)
