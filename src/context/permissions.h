// The permission manifests of the shell's sixteen built-in command groups:
// for every command an "allow-" and a "deny-" permission, plus each group's
// default set. Fixed data, built once while the context is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::context {

struct Permission {
  std::string identifier;
  std::optional<std::uint64_t> version;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scope;
  std::optional<std::vector<Json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same manifest's permissions, or "group:default" of
  // another manifest (the core group's set); in the order given.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<Json> global_scope_schema;
};

// Group key -> manifest, ordered by the key's bytes.
using ManifestMap = std::map<std::string, PermissionManifest>;

// "allow-" + the command with every "_" written as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

ManifestMap build_manifest_map();

}  // namespace qv::context
