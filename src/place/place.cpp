#include "place/place.h"

namespace qv {

Place Place::with_folder(std::string folder) const {
  if (is_local()) return Place::local(std::move(folder));
  const Ssh& ssh = *as_ssh();
  return {Ssh{ssh.via, ssh.connection, std::move(folder), ssh.window}};
}

bool remote_path_is_within(std::string_view folder, std::string_view path) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty()) return true;
  if (path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool absolute_path_is_within(std::string_view folder, std::string_view path) {
  return path.starts_with('/') && remote_path_is_within(folder, path);
}

}  // namespace qv
