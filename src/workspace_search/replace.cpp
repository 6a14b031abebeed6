#include "workspace_search/replace.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "local/local_files.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool inside_character(std::string_view text, std::uint64_t offset) {
  return offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80;
}

}  // namespace

std::string apply_replacement_ranges(std::string_view text, const std::vector<SearchMatchRange>& ranges,
                                     std::string_view replacement) {
  std::vector<SearchMatchRange> sorted = ranges;
  std::stable_sort(sorted.begin(), sorted.end(), [](const SearchMatchRange& a, const SearchMatchRange& b) {
    return a.start_byte != b.start_byte ? a.start_byte < b.start_byte : a.end_byte < b.end_byte;
  });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start_byte < sorted[i - 1].end_byte) {
      throw validation_error("A substituicao contem ranges sobrepostos.");
    }
  }
  for (const SearchMatchRange& range : sorted) {
    if (range.end_byte < range.start_byte || range.end_byte > text.size() || inside_character(text, range.start_byte) ||
        inside_character(text, range.end_byte)) {
      throw file_changed_error("resultado da pesquisa");
    }
  }
  std::string out(text);
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    out.replace(it->start_byte, it->end_byte - it->start_byte, replacement);
  }
  return out;
}

AppError partial_replace_error(AppErrorKind kind, std::uint64_t files_changed, std::uint64_t replacements) {
  AppError error(kind, fmt::format("A substituição foi aplicada parcialmente: {} arquivo(s) e {} ocorrência(s) foram "
                                   "alterados antes da falha.",
                                   files_changed, replacements));
  error.suggestion = "Recarregue o workspace e execute uma nova pesquisa antes de tentar novamente.";
  return error;
}

WorkspaceReplaceResult replace_planned_files(const std::vector<WorkspaceReplaceFile>& files,
                                             std::string_view replacement, const ReplaceFileAccess& access) {
  std::vector<std::string> plan;
  plan.reserve(files.size());
  for (const WorkspaceReplaceFile& file : files) {
    const ReplaceFileAccess::Snapshot snapshot = access.read(file.path);
    if (snapshot.hash != file.snapshot_hash) throw file_changed_error(file.path);
    plan.push_back(apply_replacement_ranges(snapshot.text, file.ranges, replacement));
  }
  WorkspaceReplaceResult result;
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      access.write(files[i].path, plan[i], files[i].snapshot_hash);
    } catch (const AppError& error) {
      if (result.files_changed == 0) throw;
      throw partial_replace_error(error.kind, result.files_changed, result.replacements);
    }
    ++result.files_changed;
    result.replacements += files[i].ranges.size();
  }
  return result;
}

WorkspaceReplaceResult replace_local_files(AuthorizedLocalRoots& roots, KeyedLocks& saves, std::string_view root,
                                           const std::vector<WorkspaceReplaceFile>& files,
                                           std::string_view replacement) {
  std::map<std::string, bool, std::less<>> marked;
  ReplaceFileAccess access;
  access.read = [&](const std::string& path) {
    LocalTextFile file = read_local_text_file(roots, root, path);
    // The search reads a UTF-8 file with its byte-order mark as part of the
    // text, so its offsets count the mark's three bytes while the decoded
    // text has none: the ranges are applied with the mark in place and the
    // write puts the mark back through the file's encoding.
    const bool mark = file.encoding == TextEncoding::Utf8Bom;
    if (mark) file.content.insert(0, kUtf8Mark);
    marked[path] = mark;
    return ReplaceFileAccess::Snapshot{std::move(file.content), std::move(file.content_hash)};
  };
  access.write = [&](const std::string& path, const std::string& text, const std::string& expected_hash) {
    std::string_view content = text;
    const auto found = marked.find(path);
    if (found != marked.end() && found->second && content.starts_with(kUtf8Mark)) {
      content.remove_prefix(kUtf8Mark.size());
    }
    save_local_file_checked(roots, saves, root, path, content, true, expected_hash);
  };
  return replace_planned_files(files, replacement, access);
}

}  // namespace qv
