#include "git/conflict_versions.h"

#include <chrono>

#include "errors/error_mapping.h"
#include "git/parallel.h"
#include "git/target.h"
#include "json/declared_forms.h"
#include "runtime/deadline.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace qv {

GitConflictVersion decode_conflict_version(const GitConflictStage& stage, std::string blob) {
  GitConflictVersion version;
  version.object_id = stage.object_id;
  version.mode = stage.mode;
  version.size = blob.size();
  const std::string_view bytes = blob;
  version.has_bom = bytes.starts_with("\xEF\xBB\xBF");
  const std::string_view body = version.has_bom ? bytes.substr(3) : bytes;
  version.binary = bytes.find('\0') != std::string_view::npos || !text::is_valid_utf8(body);
  version.line_ending = bytes.find("\r\n") != std::string_view::npos ? "crlf" : "lf";
  version.final_newline = !bytes.empty() && bytes.back() == '\n';
  if (version.binary) {
    version.content_base64 = text::base64_encode(bytes);
  } else {
    version.text = version.has_bom ? std::string(body) : std::move(blob);
  }
  return version;
}

GitConflictVersion read_conflict_version(const GitExecutor& repository, const GitConflictStage& stage) {
  // One byte over the limit is enough to tell a blob too large, on either
  // runner, whatever its own cap.
  CommandOutput output = repository.run_capped({"cat-file", "blob", stage.object_id}, kGitCommandWait,
                                               kMaxConflictVersionBytes + 1);
  git_failure_message(output, "ler uma versão do conflito");
  if (output.stdout_bytes.size() > kMaxConflictVersionBytes || output.truncated) {
    throw file_too_large_error(output.stdout_bytes.size(), kMaxConflictVersionBytes);
  }
  return decode_conflict_version(stage, std::move(output.stdout_bytes));
}

GitConflictContent load_git_conflict_content(const GitContext& git, const Place& repository_target,
                                             const std::string& relative_path) {
  const auto started = std::chrono::steady_clock::now();
  validate_git_relative_path(relative_path);
  const GitRepository repository = locate_git_repository(git, repository_target);
  const CommandOutput listing = repository->run(unmerged_listing_args(), kGitCommandWait);
  git_failure_message(listing, "listar os conflitos");
  std::vector<GitConflictFile> files = parse_ls_files_unmerged(listing.stdout_bytes);
  auto file = std::find_if(files.begin(), files.end(),
                           [&](const GitConflictFile& entry) { return entry.relative_path == relative_path; });
  if (file == files.end()) throw validation_error("O arquivo não está mais em conflito.");

  GitConflictContent content;
  content.relative_path = relative_path;
  content.structural = file->structural;
  std::vector<GitConflictVersion> versions(file->stages.size());
  std::vector<GitParallelCall> calls;
  calls.push_back([&](const GitExecutor& git_runner) { content.operation = describe_git_operation(git_runner, true); });
  for (std::size_t i = 0; i < file->stages.size(); ++i) {
    calls.push_back([&, i](const GitExecutor& git_runner) {
      versions[i] = read_conflict_version(git_runner, file->stages[i]);
    });
  }
  run_parallel_git_calls(*repository, calls);
  for (std::size_t i = 0; i < file->stages.size(); ++i) {
    switch (file->stages[i].stage) {
      case 1: content.base = std::move(versions[i]); break;
      case 2: content.current = std::move(versions[i]); break;
      case 3: content.incoming = std::move(versions[i]); break;
      default: break;
    }
  }
  git.performance->record("git.merge.content", whole_ms(std::chrono::steady_clock::now() - started),
                          file->stages.size(), 2, file->structural ? 1 : 0);
  return content;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitConflictVersion> {
  using Form = Record<qv::GitConflictVersion, JsonForm>;
  using T = qv::GitConflictVersion;
  static constexpr std::string_view name = "GitConflictVersion";
  static constexpr auto fields = std::tuple{qv::json::Field{"objectId", &T::object_id},
                                            qv::json::Field{"mode", &T::mode},
                                            qv::json::Field{"size", &T::size},
                                            qv::json::Field{"binary", &T::binary},
                                            qv::json::Field{"text", &T::text},
                                            qv::json::Field{"contentBase64", &T::content_base64},
                                            qv::json::Field{"hasBom", &T::has_bom},
                                            qv::json::Field{"lineEnding", &T::line_ending},
                                            qv::json::Field{"finalNewline", &T::final_newline}};
};

template <>
struct JsonForm<qv::GitConflictContent> {
  using Form = Record<qv::GitConflictContent, JsonForm>;
  using T = qv::GitConflictContent;
  static constexpr std::string_view name = "GitConflictContent";
  static constexpr auto fields = std::tuple{qv::json::Field{"relativePath", &T::relative_path},
                                            qv::json::Field{"operation", &T::operation},
                                            qv::json::Field{"base", &T::base},
                                            qv::json::Field{"current", &T::current},
                                            qv::json::Field{"incoming", &T::incoming},
                                            qv::json::Field{"structural", &T::structural}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitConflictVersion)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitConflictContent)

}  // namespace qv::json
