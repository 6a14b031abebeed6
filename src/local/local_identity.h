// The identity of a local folder for workspace trust, and the payloads that
// local terminals send to the UI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

struct LocalWorkspaceIdentity {
  std::string workspace_id;    // hash of "local" and the key
  std::string canonical_path;  // display form of the canonical folder
  std::string canonical_key;   // what identity is decided on: the path itself, byte for byte
  std::string display_name;
};

// Canonicalises an existing folder (roots are not consulted). Throws
// AppError; a non-folder gives "O workspace Local precisa ser uma pasta.".
LocalWorkspaceIdentity local_workspace_identity(std::string_view path);

// SHA-256 over each part's byte length (8 bytes, big-endian) and bytes, as
// 64 lower-case hexadecimal digits.
std::string hash_identity_parts(const std::vector<std::string>& parts);
inline std::string workspace_identity_hash(const std::vector<std::string>& parts) {
  return hash_identity_parts(parts);
}

// {"terminalId","chunk"} and {"terminalId"}.
Json serialize_local_terminal_data(std::string_view terminal_id, std::string_view chunk);
Json serialize_local_terminal_closed(std::string_view terminal_id);

}  // namespace qv
