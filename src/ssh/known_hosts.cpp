#include "ssh/known_hosts.h"

#include <fmt/format.h>

namespace qv {

std::shared_ptr<KnownHostsStore> load_known_hosts_store(const std::filesystem::path& data_dir) {
  return load_store_in<KnownHostMap>(data_dir, kKnownHostsFile, "lock de known_hosts envenenado", {});
}

std::string known_host_key(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

std::optional<KnownHostEntry> lookup_known_host(KnownHostsStore& store, std::string_view host, std::uint16_t port) {
  const std::string key = known_host_key(host, port);
  auto hosts = store.value.lock();
  const auto it = hosts->find(key);
  if (it == hosts->end()) return std::nullopt;
  return it->second;
}

void save_known_host(KnownHostsStore& store, std::string_view host, std::uint16_t port, const KnownHostEntry& entry) {
  store.value.with([&](KnownHostMap& hosts) {
    hosts.insert_or_assign(known_host_key(host, port), entry);
    // The map keeps the new entry when the write fails: later connections of
    // this run find the key known, the file keeps its previous content.
    save_json_store(store.path, hosts);
  });
}

}  // namespace qv
