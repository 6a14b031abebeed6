#include "place/place.h"

namespace qv {

Place Place::with_folder(std::string folder) const {
  if (is_local()) return Place::local(std::move(folder));
  const Ssh& ssh = *as_ssh();
  return {Ssh{ssh.via, ssh.connection, std::move(folder)}};
}

}  // namespace qv
