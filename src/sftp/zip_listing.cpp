#include "sftp/zip_listing.h"

#include "sftp/reads.h"

namespace qv {

std::vector<ArchiveEntry> sftp_list_archive(SftpClient& client, const std::string& path) {
  const SftpAttributes attributes = stat_readable_file(client, path, kSftpBinaryReadLimit);
  return list_archive_entries(sftp_read_file_bytes(client, path, attributes.size));
}

}  // namespace qv
