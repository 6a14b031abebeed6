// The two implementations of PlaceFiles, made by the place handle.
#pragma once

#include <memory>
#include <string>

#include "place/files.h"

namespace qv {

class SftpClient;

// Files under `root`, a canonical local folder.
std::unique_ptr<PlaceFiles> local_place_files(std::string root);
// Files under `root`, a canonical folder on the server behind `client`.
std::unique_ptr<PlaceFiles> sftp_place_files(std::shared_ptr<SftpClient> client, std::string root);

// The path inside the place as a relative path of plain components: refuses
// (validation) NUL, an absolute path and "..". "" and "." name the folder.
std::string checked_place_path(std::string_view path);

}  // namespace qv
