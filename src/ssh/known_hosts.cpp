#include "ssh/known_hosts.h"

#include <fmt/format.h>

#include "json/declared_forms.h"

namespace qv {

std::shared_ptr<KnownHostsStore> load_known_hosts_store(const std::filesystem::path& data_dir,
                                                        StoreNotices* notices) {
  return load_store_in<KnownHostMap>(data_dir, kKnownHostsFile, "lock de known_hosts envenenado", {}, notices);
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

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::KnownHostEntry> {
  using Form = Record<qv::KnownHostEntry, JsonForm>;
  static constexpr std::string_view name = "KnownHostEntry";
  static constexpr auto fields = std::tuple{
      Field{"key_type", &KnownHostEntry::key_type},
      Field{"fingerprint", &KnownHostEntry::fingerprint},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::KnownHostEntry)

}  // namespace qv::json
