// The read commands' work: a spreadsheet's bytes fetched from a local
// authorised folder or over SFTP, then its grid view.
#pragma once

#include <string>
#include <string_view>

#include "spreadsheet/model/workbook.h"

namespace qv {

class AuthorizedLocalRoots;
class SftpClient;

// The file must lie inside the authorised `root` and be a regular file of
// at most 25 MiB; messages name `path` as given. Throws AppError.
SpreadsheetWorkbook read_local_spreadsheet(AuthorizedLocalRoots& roots, std::string_view root, std::string_view path);

// The remote file through the session's SFTP client (a folder, a size above
// 25 MiB and SFTP failures refused before anything is parsed). Throws
// AppError.
SpreadsheetWorkbook read_remote_spreadsheet(SftpClient& client, const std::string& path);

}  // namespace qv
