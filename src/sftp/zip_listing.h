// The entries of a remote ZIP file, read whole within the binary read limit.
#pragma once

#include <string>
#include <vector>

#include "local/local_listing.h"
#include "ssh/sftp_client.h"

namespace qv {

// Central-directory order. Throws AppError.
std::vector<ArchiveEntry> sftp_list_archive(SftpClient& client, const std::string& path);

}  // namespace qv
