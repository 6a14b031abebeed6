// What the scripts of the shell route (ssh_root_shell.h) print, read back.
// The bytes come from the server and are taken for nothing they do not
// prove: anything out of form is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ssh/sftp_client.h"

namespace qv {

// find's listing of one folder: per name, NUL-ended, the name, its type
// letter, its permission bits in octal, size, modification time in seconds
// (a fraction dropped), owner and group. The names in the order given.
// `cut`: the output was cut short, so a last name whose fields did not all
// come is left out.
std::optional<std::vector<SftpName>> parse_root_shell_listing(std::string_view out, bool cut = false);

// One line of stat's facts of a file, after `skip` other fields: device,
// inode, mode in hexadecimal (type bits included), size, modification and
// status-change times (seconds with nine digits of fraction), owner and
// group, each separated by one space. The attributes carry the whole
// seconds of the modification time, as SFTP does.
struct RootShellFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  SftpAttributes attributes;
  std::uint32_t mtime_nanoseconds = 0;
  std::uint64_t ctime_seconds = 0;
  std::uint32_t ctime_nanoseconds = 0;

  friend bool operator==(const RootShellFacts&, const RootShellFacts&) = default;
};
std::optional<RootShellFacts> parse_root_shell_facts(std::string_view line, std::size_t skip = 0);

// A read's output: the facts line before the open, the bytes read, a line
// feed and the facts line after. The bytes are those between the first line
// and the last line feed before the closing line (a view into `out`).
struct RootShellRead {
  RootShellFacts before;
  std::string_view bytes;
  RootShellFacts after;
};
std::optional<RootShellRead> split_root_shell_read(std::string_view out);

}  // namespace qv
