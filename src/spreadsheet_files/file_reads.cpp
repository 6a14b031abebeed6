#include "spreadsheet_files/file_reads.h"

#include "local/local_paths.h"
#include "local/local_registry.h"
#include "runtime/pooled_sha256.h"
#include "sftp/reads.h"
#include "spreadsheet/read/read.h"

namespace qv {
namespace {

// A streamed file's hash, taken on a pool thread while its records are read.
class PooledDelimitedHasher : public DelimitedHasher {
 public:
  void update(std::string_view piece) override { hasher_.update(piece); }
  void settle() override { hasher_.settle(); }
  std::string finish_hex() override { return hasher_.finish_hex(); }

 private:
  PooledSha256 hasher_;
};

}  // namespace

SpreadsheetWorkbook read_local_spreadsheet(AuthorizedLocalRoots& roots, std::string_view root, std::string_view path) {
  const auto canonical = resolve_authorized_local_path(roots, root, path);
  // A CSV or TSV file is read once, front to back: it passes through a small
  // window instead of being held whole, and the pages of a 25 MiB buffer
  // are never faulted in.
  if (is_delimited_spreadsheet(path)) {
    LocalFileReader file = open_local_file_reader(canonical, path, kSpreadsheetReadLimit);
    PooledDelimitedHasher hasher;
    return read_streamed_spreadsheet(
        path, [&file](char* into, std::size_t room) { return file.read(into, room); }, hasher);
  }
  const std::string content = read_local_file_bounded(canonical, path, kSpreadsheetReadLimit);
  return read_spreadsheet(path, content);
}

SpreadsheetWorkbook read_remote_spreadsheet(SftpClient& client, const std::string& path) {
  const std::string content = sftp_read_binary_file_bytes(client, path).first;
  return read_spreadsheet(path, content);
}

}  // namespace qv
