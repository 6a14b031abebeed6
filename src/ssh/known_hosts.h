// The known-hosts store: "known_hosts.json", a bare JSON object whose member
// names are "host:port" and whose values record the host key that the user
// confirmed for that address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"
#include "storage/json_store.h"

namespace qv {

struct KnownHostEntry {
  std::string key_type;
  std::string fingerprint;
  friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;
};

using KnownHostMap = std::map<std::string, KnownHostEntry>;
using KnownHostsStore = JsonStore<KnownHostMap>;

inline constexpr std::string_view kKnownHostsFile = "known_hosts.json";

std::shared_ptr<KnownHostsStore> load_known_hosts_store(const std::filesystem::path& data_dir,
                                                        StoreNotices* notices = nullptr);

// "host:port" with the host exactly as given: no case folding, no brackets
// around an IPv6 literal ("srv:2222", "::1:22").
std::string known_host_key(std::string_view host, std::uint16_t port);

// A copy of the entry remembered for the address, if any. Memory only.
std::optional<KnownHostEntry> lookup_known_host(KnownHostsStore& store, std::string_view host, std::uint16_t port);

// Inserts or replaces the entry and rewrites the whole file (previous content
// kept as ".bak"), all under the store's lock. The in-memory entry stays even
// when the write fails. Throws AppError.
void save_known_host(KnownHostsStore& store, std::string_view host, std::uint16_t port, const KnownHostEntry& entry);

}  // namespace qv

template <>
struct qv::json::Codec<qv::KnownHostEntry> : qv::json::Declared<qv::KnownHostEntry> {};
QV_JSON_DECLARED(qv::KnownHostEntry)
