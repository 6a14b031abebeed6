// Where a git command runs (`target`), the repository state the user
// confirmed before a change (`expectedState`), and the checks every
// user-supplied remote name, commit id and repository path passes before it
// reaches a git argument list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"
#include "place/place.h"

namespace qv::json {
class CommandArgs;
}  // namespace qv::json

namespace qv {

// Every value exactly as received; optional ones absent for a missing key or
// null.
struct GitMutationExpectation {
  std::string root;
  std::optional<std::string> head;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::optional<std::string> remote_name;
  std::optional<std::string> remote_identity;
};

// The `target` argument, in its git form (an SSH place named by a profile);
// a failure rejects the call with the invoke layer's invalid-arguments text.
Place decode_git_target(const json::CommandArgs& args);
// The `expectedState` argument of the commands that require it.
GitMutationExpectation decode_git_expected_state(const json::CommandArgs& args);
// The same for the commands where it is optional (missing or null: none).
std::optional<GitMutationExpectation> decode_optional_git_expected_state(const json::CommandArgs& args);

// The trimmed name, or none for an absent or blank one. Refuses (validation,
// "Nome de remote inválido.") names over 255 bytes, with NUL, line breaks,
// "/", ":" or "\", or starting with "-".
std::optional<std::string> validate_git_remote_name(const std::optional<std::string>& name);
// Refuses an absent name with "Remote esperado inválido.".
std::string require_expected_remote_name(const std::optional<std::string>& name);
// 7 to 64 hexadecimal digits after trimming, returned in lower case.
std::string validate_git_commit_id(std::string_view id);
// A relative path that stays inside the repository: not blank, no NUL, no
// root or drive prefix, no ".." component ("/" and "\" both separate).
void validate_git_relative_path(std::string_view path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitMutationExpectation> : qv::json::Declared<qv::GitMutationExpectation> {};
QV_JSON_DECLARED(qv::GitMutationExpectation)
