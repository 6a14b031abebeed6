// The web user interface as carried inside the program: every file of the
// web build as one brotli stream under its asset path ("/index.html",
// "/assets/..."), the content-security hashes of its scripts, and the four
// operations the host calls on it. Made at build time by
// tools/embed_web_assets.py; nothing in it changes or is released.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/static_map.h"

namespace qv::context {

// The placeholder that the table writes as the nonce attribute of the style
// elements of its pages, and the one a page may use for scripts; the page
// server puts a fresh number in place of each occurrence.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QV_SCRIPT_NONCE__";

enum class PolicyHashKind { Script, Style };

// A ready source expression of a content security policy:
// "'sha256-" + base64 digest + "'".
struct PolicyHash {
  PolicyHashKind kind;
  std::string_view source;
};

struct EmbeddedAssetTable {
  // Asset path -> one complete brotli stream of the file.
  StaticMap<std::string_view> assets;
  // One Script item per ".js" file, ordered by asset path compared upper-cased.
  std::span<const PolicyHash> common_hashes;
  // Page asset path -> hashes for that page alone (its inline scripts).
  StaticMap<std::span<const PolicyHash>> page_hashes;
};

// The table built from ui/ (a generated source).
EmbeddedAssetTable embedded_asset_table();

// The whole decoded file, or nothing on any decoding error, a truncated
// stream included.
std::optional<std::string> decode_brotli_stream(std::string_view stream);

// The operations the host calls on the table. Safe to use from any number of
// threads at once: the table is immutable and every get decodes into a
// buffer of its own.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssetTable table) : table_(table) {}

  // The decoded file at exactly this asset path (bytes compared, case
  // matters); nothing when absent or when its stream does not decode.
  std::optional<std::string> get(std::string_view asset_path) const;
  // Every (asset path, stored stream) pair once, in table order; nothing is
  // decoded.
  std::span<const StaticEntry<std::string_view>> iterate() const { return table_.assets.entries(); }
  // The common hashes, then the page's own (exact match), each in stored order.
  std::vector<PolicyHash> policy_hashes(std::string_view asset_path) const;

  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

}  // namespace qv::context
