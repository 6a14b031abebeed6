#include "git/commit_details.h"

#include "errors/error_mapping.h"
#include "git/status.h"
#include "git/target.h"
#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {
namespace {

std::string_view drop_leading_line_ends(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\r\n");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

}  // namespace

GitCommitDetails parse_git_commit_details(std::string_view text, bool truncated) {
  const std::size_t separator = text.find('\x1e');
  if (separator == std::string_view::npos) {
    throw internal_error("O Git retornou detalhes de commit em um formato inesperado.");
  }
  const std::string_view metadata = drop_leading_line_ends(text.substr(0, separator));
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (fields.size() < 11) {
    const std::size_t nul = metadata.find('\0', start);
    fields.push_back(metadata.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (fields.size() < 11) throw internal_error("O Git retornou metadados de commit incompletos.");

  GitCommitDetails details;
  details.hash = std::string(fields[0]);
  details.short_hash = std::string(fields[1]);
  details.author_name = std::string(fields[2]);
  details.author_email = std::string(fields[3]);
  details.authored_at = std::string(fields[4]);
  details.committer_name = std::string(fields[5]);
  details.committer_email = std::string(fields[6]);
  details.committed_at = std::string(fields[7]);
  details.parents = split_owned_git_fields(fields[8]);
  details.subject = std::string(fields[9]);
  details.body = std::string(text::trim_white_space(fields[10]));
  details.patch = std::string(drop_leading_line_ends(text.substr(separator + 1)));
  details.truncated = truncated;
  return details;
}

GitCommitDetails load_git_commit_details(const GitContext& git, const Place& target,
                                         std::string_view workspace_folder, std::string_view hash,
                                         const std::optional<std::string>& relative_path) {
  const Place repository_target = open_git_repository(git, workspace_folder, target);
  const std::string commit = validate_git_commit_id(hash);
  if (relative_path) validate_git_relative_path(*relative_path);
  const GitRepository repository = locate_git_repository(git, repository_target);
  std::vector<std::string> args{
      "-c",
      "color.ui=false",
      "show",
      "--no-ext-diff",
      "--no-textconv",
      "--find-renames",
      "--format=%H%x00%h%x00%an%x00%ae%x00%aI%x00%cn%x00%ce%x00%cI%x00%P%x00%s%x00%B%x00%x1e",
      "--patch",
      commit};
  if (relative_path) args.insert(args.end(), {"--", *relative_path});
  const CommandOutput output = repository->run(args, kGitCommandWait);
  git_failure_message(output, "carregar os detalhes do commit");
  return parse_git_commit_details(git_output_text(output.stdout_bytes), output.truncated);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitCommitDetails> {
  using Form = Record<qv::GitCommitDetails, JsonForm>;
  static constexpr std::string_view name = "GitCommitDetails";
  static constexpr auto fields = std::tuple{qv::json::Field{"hash", &qv::GitCommitDetails::hash},
                                            qv::json::Field{"shortHash", &qv::GitCommitDetails::short_hash},
                                            qv::json::Field{"authorName", &qv::GitCommitDetails::author_name},
                                            qv::json::Field{"authorEmail", &qv::GitCommitDetails::author_email},
                                            qv::json::Field{"authoredAt", &qv::GitCommitDetails::authored_at},
                                            qv::json::Field{"committerName", &qv::GitCommitDetails::committer_name},
                                            qv::json::Field{"committerEmail", &qv::GitCommitDetails::committer_email},
                                            qv::json::Field{"committedAt", &qv::GitCommitDetails::committed_at},
                                            qv::json::Field{"parents", &qv::GitCommitDetails::parents},
                                            qv::json::Field{"subject", &qv::GitCommitDetails::subject},
                                            qv::json::Field{"body", &qv::GitCommitDetails::body},
                                            qv::json::Field{"patch", &qv::GitCommitDetails::patch},
                                            qv::json::Field{"truncated", &qv::GitCommitDetails::truncated}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitCommitDetails)

}  // namespace qv::json
