// Replace-all in a workspace on an SSH server, over the session's SFTP
// channel. Every path is judged by what the server resolves it to, so a link
// inside the workspace that points elsewhere is refused rather than followed.
// All files are planned before the first write; each write is the checked
// save against the bytes read while planning, and nothing is rolled back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_search/records.h"

namespace qv {

class KeyedLocks;

class SftpClient;

// The server's canonical form of an absolute path (links resolved), checked
// and normalised. Throws validation for a relative path or one with "." or
// ".." segments (before anything is sent), and the SFTP error otherwise.
std::string canonicalize_remote_path(SftpClient& client, const std::string& path);

// The canonical path of a file at or below the canonical root. Throws
// validation "Resultado fora da raiz remota autorizada." when the resolved
// path lies elsewhere.
std::string resolve_remote_file_in_root(SftpClient& client, const std::string& canonical_root,
                                        const std::string& path);

// For a search that had no hash of the file: each range, in the order given,
// must fit the text on character boundaries and hold its expected text.
// Throws file_changed ("resultado da pesquisa") otherwise.
void check_expected_texts(std::string_view text, const std::vector<SearchMatchRange>& ranges,
                          const std::vector<std::string>& expected_texts);

// One file ready to be written: the path as the request named it (the name
// in conflict messages), where it resolved, the hash of the bytes planned
// from and the text that replaces them.
struct PlannedRemoteFile {
  std::string path;
  std::string canonical_path;
  std::string read_hash;
  std::string new_text;
  std::uint64_t replacements = 0;
};

// Reads and checks every file and computes its new text; writes nothing.
// The first failure ends the plan. Throws AppError.
std::vector<PlannedRemoteFile> plan_remote_replace(SftpClient& client, const std::string& canonical_root,
                                                   const std::vector<WorkspaceReplaceFile>& files,
                                                   std::string_view replacement);

// Saves the planned files in order (each queued with the other saves of its
// path in `saves`), each re-resolved under the root and checked against its
// planned hash. A failure after the first save becomes partial_replace_error
// with the counts so far. Throws AppError.
WorkspaceReplaceResult write_remote_replace_plan(SftpClient& client, KeyedLocks& saves,
                                                 const std::string& canonical_root,
                                                 const std::vector<PlannedRemoteFile>& plan);

// plan_remote_replace, then write_remote_replace_plan.
WorkspaceReplaceResult replace_remote_files(SftpClient& client, KeyedLocks& saves, const std::string& canonical_root,
                                            const std::vector<WorkspaceReplaceFile>& files,
                                            std::string_view replacement);

}  // namespace qv
