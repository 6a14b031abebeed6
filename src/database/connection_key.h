// Everything kept per database connection (pool, executions, transaction
// session, metadata, cell values, tunnel) is filed under the window that
// connected and the profile.
#pragma once

#include <string>
#include <string_view>

#include "runtime/owner_keys.h"

namespace qv {

using DbConnectionKey = WindowProfileKey;

inline DbConnectionKey database_connection_key(std::string_view window_label, std::string_view profile_id) {
  return DbConnectionKey{std::string(window_label), std::string(profile_id)};
}

}  // namespace qv
