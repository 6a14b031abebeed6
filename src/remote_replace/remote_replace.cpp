#include "remote_replace/remote_replace.h"

#include <exception>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "remote_search/remote_engine.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"
#include "workspace_search/replace.h"

namespace qv {
namespace {

// What the name of a broken search result reads as in conflict messages.
constexpr std::string_view kSearchResultName = "resultado da pesquisa";

bool on_character_boundary(std::string_view text, std::uint64_t offset) {
  return offset == 0 || offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

std::string sftp_failure_text(const SftpError& error) {
  if (error.kind == SftpError::Kind::Status) {
    return fmt::format("{} (status {}: {})", error.what(), error.status, error.server_message);
  }
  return error.what();
}

}  // namespace

std::string canonicalize_remote_path(SftpClient& client, const std::string& path) {
  validate_remote_root(path);
  std::string answer;
  try {
    answer = client.realpath(path);
  } catch (const SftpError& error) {
    throw app_error_from_sftp(sftp_failure_text(error));
  }
  // The client already refuses a reply without a name; a server that names
  // something relative or odd is not trusted to confine anything.
  validate_remote_root(answer);
  return normalize_remote_path(answer);
}

std::string resolve_remote_file_in_root(SftpClient& client, const std::string& canonical_root,
                                        const std::string& path) {
  validate_remote_root(path);
  std::string canonical = canonicalize_remote_path(client, path);
  (void)relative_to_remote_root(canonical_root, canonical);
  return canonical;
}

void check_expected_texts(std::string_view text, const std::vector<SearchMatchRange>& ranges,
                          const std::vector<std::string>& expected_texts) {
  if (ranges.size() != expected_texts.size()) throw file_changed_error(kSearchResultName);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const SearchMatchRange& range = ranges[i];
    if (range.end_byte < range.start_byte || range.end_byte > text.size() ||
        !on_character_boundary(text, range.start_byte) || !on_character_boundary(text, range.end_byte)) {
      throw file_changed_error(kSearchResultName);
    }
    if (text.substr(range.start_byte, range.end_byte - range.start_byte) != expected_texts[i]) {
      throw file_changed_error(kSearchResultName);
    }
  }
}

std::vector<PlannedRemoteFile> plan_remote_replace(SftpClient& client, const std::string& canonical_root,
                                                   const std::vector<WorkspaceReplaceFile>& files,
                                                   std::string_view replacement) {
  std::vector<PlannedRemoteFile> plan;
  plan.reserve(files.size());
  for (const WorkspaceReplaceFile& file : files) {
    PlannedRemoteFile entry;
    entry.path = file.path;
    entry.canonical_path = resolve_remote_file_in_root(client, canonical_root, file.path);
    SftpTextFile read = sftp_read_text_file(client, entry.canonical_path);
    if (!file.snapshot_hash.empty()) {
      if (read.content_hash != file.snapshot_hash) throw file_changed_error(file.path);
    } else {
      check_expected_texts(read.content, file.ranges, file.expected_texts);
    }
    entry.new_text = apply_replacement_ranges(read.content, file.ranges, replacement);
    entry.read_hash = std::move(read.content_hash);
    entry.replacements = file.ranges.size();
    plan.push_back(std::move(entry));
  }
  return plan;
}

WorkspaceReplaceResult write_remote_replace_plan(SftpClient& client, KeyedLocks& saves,
                                                 const std::string& canonical_root,
                                                 const std::vector<PlannedRemoteFile>& plan) {
  WorkspaceReplaceResult result;
  for (const PlannedRemoteFile& entry : plan) {
    try {
      try {
        // A link or folder swapped since planning would send the save
        // somewhere else: the path must still resolve to the planned file.
        const std::string canonical = resolve_remote_file_in_root(client, canonical_root, entry.path);
        if (canonical != entry.canonical_path) throw file_changed_error(entry.path);
        // Checked against the bytes planned from, also when the request had
        // no hash of its own.
        (void)save_remote_file_checked(client, saves, entry.canonical_path, entry.new_text, true, entry.read_hash);
      } catch (const AppError&) {
        throw;
      } catch (const std::exception& failure) {
        throw internal_error(fmt::format("falha ao substituir: {}", failure.what()));
      }
    } catch (const AppError& error) {
      if (result.files_changed == 0) throw;
      throw partial_replace_error(error.kind, result.files_changed, result.replacements);
    }
    ++result.files_changed;
    result.replacements += entry.replacements;
  }
  return result;
}

WorkspaceReplaceResult replace_remote_files(SftpClient& client, KeyedLocks& saves, const std::string& canonical_root,
                                            const std::vector<WorkspaceReplaceFile>& files,
                                            std::string_view replacement) {
  return write_remote_replace_plan(client, saves, canonical_root,
                                   plan_remote_replace(client, canonical_root, files, replacement));
}

}  // namespace qv
