#include "git/conflict_entries.h"

#include <algorithm>
#include <limits>
#include <map>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The records of `ls-files -z` output: NUL-separated, empty ones skipped, the
// last one taken even without its terminator.
template <class F>
void for_each_record(std::string_view output, F&& on_record) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) on_record(output.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = text.find_first_not_of(kWhiteSpace);
  while (at != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(kWhiteSpace, at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kWhiteSpace, end);
  }
  return fields;
}

bool special_mode(const GitConflictStage& stage) {
  return stage.mode == "120000" || stage.mode == "160000" || stage.mode == "100755";
}

}  // namespace

std::optional<std::uint64_t> parse_git_decimal(std::string_view text, std::uint64_t max, std::string& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  if (text.starts_with('+') && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) {
    reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> unmerged_listing_args() { return {"ls-files", "-u", "-z"}; }

std::vector<std::string> list_unmerged_files(const GitExecutor& executor) {
  const CommandOutput output = executor.run(unmerged_listing_args(), kGitCommandWait);
  git_failure_message(output, "listar arquivos não mesclados");
  std::vector<std::string> paths;
  for_each_record(output.stdout_bytes, [&](std::string_view record) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return;
    paths.push_back(git_output_text(record.substr(tab + 1)));
  });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<GitConflictFile> parse_ls_files_unmerged(std::string_view output) {
  std::map<std::string, std::vector<GitConflictStage>> by_path;
  for_each_record(output, [&](std::string_view record) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) throw internal_error("registro ls-files -u inválido");
    const std::string metadata = git_output_text(record.substr(0, tab));
    const std::vector<std::string_view> fields = split_fields(metadata);
    if (fields.size() != 3) throw internal_error("metadados ls-files -u inválidos");
    std::string reason;
    const auto stage = parse_git_decimal(fields[2], std::numeric_limits<std::uint8_t>::max(), reason);
    if (!stage) throw internal_error("stage Git inválido: " + reason);
    by_path[git_output_text(record.substr(tab + 1))].push_back(
        GitConflictStage{static_cast<std::uint8_t>(*stage), std::string(fields[1]), std::string(fields[0])});
  });
  std::vector<GitConflictFile> files;
  files.reserve(by_path.size());
  for (auto& [path, stages] : by_path) files.push_back(unmerged_conflict_type(path, std::move(stages)));
  return files;
}

GitConflictFile unmerged_conflict_type(std::string path, std::vector<GitConflictStage> stages) {
  std::stable_sort(stages.begin(), stages.end(),
                   [](const GitConflictStage& a, const GitConflictStage& b) { return a.stage < b.stage; });
  bool has[4] = {false, false, false, false};
  for (const GitConflictStage& stage : stages) {
    if (stage.stage >= 1 && stage.stage <= 3) has[stage.stage] = true;
  }
  struct Row {
    bool base, current, incoming;
    std::string_view status, type;
  };
  static constexpr Row kRows[] = {
      {true, true, true, "UU", "both_modified"},       {true, true, false, "UD", "deleted_by_incoming"},
      {true, false, true, "DU", "deleted_by_current"}, {true, false, false, "DD", "both_deleted"},
      {false, true, true, "AA", "both_added"},         {false, true, false, "AU", "added_by_current"},
      {false, false, true, "UA", "added_by_incoming"}, {false, false, false, "UU", "unmerged"},
  };
  const Row* row = &kRows[7];
  for (const Row& candidate : kRows) {
    if (candidate.base == has[1] && candidate.current == has[2] && candidate.incoming == has[3]) {
      row = &candidate;
      break;
    }
  }
  GitConflictFile file;
  file.relative_path = std::move(path);
  file.status = row->status;
  file.conflict_type = row->type;
  // Only a three-way or add/add conflict of ordinary files is a plain content
  // conflict; the unmerged fallback shares UU and is judged by its modes.
  if (row->status == "UU" || row->status == "AA") {
    file.structural = std::any_of(stages.begin(), stages.end(), special_mode);
  } else {
    file.structural = true;
  }
  file.stages = std::move(stages);
  return file;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitConflictFile> {
  using Form = Record<qv::GitConflictFile, JsonForm>;
  static constexpr std::string_view name = "GitConflictFile";
  static constexpr auto fields = std::tuple{qv::json::Field{"relativePath", &qv::GitConflictFile::relative_path},
                                            qv::json::Field{"status", &qv::GitConflictFile::status},
                                            qv::json::Field{"conflictType", &qv::GitConflictFile::conflict_type},
                                            qv::json::Field{"binary", &qv::GitConflictFile::binary},
                                            qv::json::Field{"structural", &qv::GitConflictFile::structural},
                                            qv::json::Field{"pendingBlocks", &qv::GitConflictFile::pending_blocks},
                                            qv::json::Field{"stages", &qv::GitConflictFile::stages}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitConflictFile)

}  // namespace qv::json
