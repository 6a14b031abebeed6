#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kSftpLog = "tervanel_osmeki_lib::sftp";

}  // namespace qv
