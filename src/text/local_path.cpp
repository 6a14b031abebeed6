#include "text/local_path.h"

#include <algorithm>
#include <vector>

namespace qv::text {

LocalPathParts split_local_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool leading_dot = false;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." && start == 0) leading_dot = true;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  LocalPathParts out;
  if (parts.empty()) return out;  // "", "/", "." and the like
  const std::string_view last = parts.back();
  if (last != "..") out.name = std::string(last);
  std::string parent = absolute ? "/" : (leading_dot ? "." : "");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent.append(parts[i]);
  }
  out.parent = std::move(parent);
  return out;
}

std::string join_local_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace qv::text
