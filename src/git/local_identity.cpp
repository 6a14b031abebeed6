#include "git/local_identity.h"

#include "text/unicode.h"

namespace qv {
namespace {

bool acceptable(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && text.find_first_of(std::string_view("\0\n\r", 3)) ==
                                                          std::string_view::npos;
}

}  // namespace

GitOperationResult set_git_identity(const GitContext& git, const Place& repository_target, std::string_view name,
                                    std::string_view email) {
  const std::string_view trimmed_name = text::trim_white_space(name);
  const std::string_view trimmed_email = text::trim_white_space(email);
  if (!acceptable(trimmed_name, 200) || !acceptable(trimmed_email, 320)) {
    throw validation_error("Nome ou e-mail Git inválido.");
  }
  const GitRepository repository = locate_git_repository(git, repository_target);
  run_git_invocation(*repository, GitInvocation{git_args_vec({"config", "--local", "user.name", trimmed_name}),
                                                "configurar o nome Git"});
  return {run_git_invocation(*repository, GitInvocation{git_args_vec({"config", "--local", "user.email", trimmed_email}),
                                                        "configurar o e-mail Git"})};
}

}  // namespace qv
