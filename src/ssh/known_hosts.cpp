#include "ssh/known_hosts.h"

namespace qv {

std::shared_ptr<KnownHostsStore> load_known_hosts_store(const std::filesystem::path& data_dir) {
  return load_store_in<KnownHostMap>(data_dir, kKnownHostsFile, "lock de known_hosts envenenado", {});
}

}  // namespace qv
