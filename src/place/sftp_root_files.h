// Files below one folder of an SSH server, named by absolute server paths.
//
// SFTP opens, stats and renames by name only, so a folder on the way can be
// swapped for a link to somewhere else between one request and the next: a
// path checked inside the folder may be opened outside it a moment later.
// Each read and write here is therefore checked again once its file is open
// and its bytes moved: the server's resolution of the file's folder and of
// the file must still be the checked path, and the attributes of the open
// handle must be those the path leads to now (with lstat and stat). A write
// goes into a temporary file that only it can have made (an exclusive
// create beside the target, under a fresh name), which is renamed onto the
// target only after those checks, so a rename through a swapped folder finds
// no such file and changes nothing. Any difference refuses the call, and a
// temporary file it made is removed wherever it landed.
//
// This narrows the race to what SFTP leaves open (a swap that comes and goes
// between two of the checking requests while every attribute stays equal);
// an open-by-handle walk, as openat gives locally, does not exist in SFTP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"

namespace qv {

class SftpRootFiles final : public RemoteSaveAccess {
 public:
  using OutsideError = AppError (*)();

  // `root` is the folder's canonical server path; `outside` makes the
  // refusal of a path that leads out of it (or whose way changed meanwhile).
  // `call` bounds every request.
  SftpRootFiles(SftpClient& client, std::string root, OutsideError outside, SftpCall call = {});

  // The server's canonical form of `path` (its last component may be
  // missing), which must lie inside the root. Throws the refusal, or the
  // mapped SFTP error.
  std::string resolve(const std::string& path);

  struct FileBytes {
    SftpAttributes attributes;  // of the open handle, once read
    std::string bytes;
  };
  // A canonical path's file read whole through one handle. A folder is
  // refused ("Isso é uma pasta, não um arquivo."), a file over `limit` bytes
  // with file_too_large; a missing one is not found, checked like a read.
  FileBytes read(const std::string& path, std::uint64_t limit);

  // A new file at the canonical path with the bytes; the path must still be
  // free when the file is put there (file_changed otherwise).
  TempWriteOutcome create(const std::string& path, std::string_view bytes);

  // The checked save's steps on a canonical path.
  std::pair<SftpAttributes, std::string> read_current(const std::string& path) override;
  SftpAttributes stat(const std::string& path) override;
  TempWriteOutcome replace(const std::string& path, std::string_view bytes,
                           std::optional<std::uint32_t> wanted) override;

 private:
  TempWriteOutcome put(const std::string& path, std::string_view bytes, std::optional<std::uint32_t> wanted,
                       bool replacing);
  // Refuses unless `folder` still resolves to itself.
  void check_folder(const std::string& folder);
  // Refuses unless the path still leads, inside the root, to a file with
  // exactly these attributes.
  void check_reached(const std::string& path, const SftpAttributes& opened);
  // Removes a file this object created under a name no other file has,
  // wherever the folder led when it was made. `made`: whether it surely
  // exists (else a first miss with nothing pointing elsewhere ends it).
  void remove_own(const std::string& path, bool made);
  [[noreturn]] void refuse();
  // The canonical path with each folder below the root walked twice
  // ("c/../c"): a link's ".." leads to the parent of what it names, so one
  // request reaches the file only through real folders (unless a swap falls
  // between the two steps of that one walk). The path itself on a server
  // that refuses "..".
  std::string anchored(const std::string& path);
  bool exists_by_name(const std::string& path);

  SftpClient& client_;
  std::string root_;
  OutsideError outside_;
  SftpCall call_;
  // Where the checks saw a folder lead instead of itself, for finding a file
  // made there.
  std::vector<std::string> elsewhere_;
  // Whether the server was asked how it takes "..", and whether it refused it.
  bool probed_ = false;
  bool unanchored_ = false;
};

}  // namespace qv
