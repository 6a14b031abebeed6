#include "desktop/executable.h"

#include <unistd.h>

#include <cerrno>

#include "errors/error_mapping.h"

namespace qv {

std::filesystem::path current_executable() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) throw internal_error(io_error_from_errno(errno).text);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace qv
