// The known-hosts store: "known_hosts.json", a bare JSON object whose member
// names are "host:port" and whose values record the host key that the user
// confirmed for that address.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "json/decode.h"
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

std::shared_ptr<KnownHostsStore> load_known_hosts_store(const std::filesystem::path& data_dir);

}  // namespace qv

template <>
struct qv::json::Codec<qv::KnownHostEntry> : qv::json::Record<qv::KnownHostEntry> {
  static constexpr std::string_view name = "KnownHostEntry";
  static constexpr auto fields = std::tuple{
      Field{"key_type", &KnownHostEntry::key_type},
      Field{"fingerprint", &KnownHostEntry::fingerprint},
  };
};
