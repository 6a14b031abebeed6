// The write commands' work: a batch of edits applied to a spreadsheet in an
// authorised local folder or over SFTP, stored through a temporary file
// beside it after a last check that nobody changed the file meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"
#include "spreadsheet/edit/edit_patches.h"
#include "spreadsheet/model/workbook.h"

namespace qv {

class AuthorizedLocalRoots;
class KeyedLocks;
class SftpClient;

struct SpreadsheetWriteResult {
  SpreadsheetWorkbook preview;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
};

// Runs after the edits were applied and before the file is read again for
// the last check; tests change the file there.
using SpreadsheetSaveHook = std::function<void()>;

// Saves of one file queue under its canonical path in `saves`. Throws
// AppError; the file is untouched unless the result is returned.
SpreadsheetWriteResult write_local_spreadsheet(AuthorizedLocalRoots& roots, KeyedLocks& saves, std::string_view root,
                                               std::string_view path, std::string_view expected_hash,
                                               const SpreadsheetPatches& patches,
                                               const SpreadsheetSaveHook& before_last_check = nullptr);

// Saves of one path text queue in `saves`. The replaced file keeps its
// permission bits. Throws AppError; nothing is written unless both checks
// pass.
SpreadsheetWriteResult write_remote_spreadsheet(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                                std::string_view expected_hash, const SpreadsheetPatches& patches,
                                                const SpreadsheetSaveHook& before_last_check = nullptr);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SpreadsheetWriteResult> : qv::json::Declared<qv::SpreadsheetWriteResult> {};
QV_JSON_DECLARED(qv::SpreadsheetWriteResult)
