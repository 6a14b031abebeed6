#include "context/access.h"

#include <fmt/format.h>

#include <stdexcept>

#include "context/url.h"

namespace qv::context {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct Reference {
  std::string group;
  std::string identifier;
};

Reference parse_reference(std::string_view reference) {
  const std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size()) {
    throw std::invalid_argument("invalid permission reference: " + std::string(reference));
  }
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Calls visit(group, permission) for every permission the reference names,
// following default sets (and sets that name other manifests' sets).
template <class Visit>
void expand(const ManifestMap& manifests, const std::string& group, const std::string& identifier, Visit&& visit,
            int depth = 0) {
  if (depth > 16) throw std::invalid_argument("permission sets nest too deeply: " + group + ":" + identifier);
  const auto manifest = manifests.find(group);
  if (manifest == manifests.end()) throw std::invalid_argument("unknown permission group: " + group);
  const PermissionSet* set = nullptr;
  if (identifier == "default" && manifest->second.default_set) {
    set = &*manifest->second.default_set;
  } else if (const auto named = manifest->second.permission_sets.find(identifier);
             named != manifest->second.permission_sets.end()) {
    set = &named->second;
  }
  if (set) {
    for (const std::string& member : set->members) {
      if (member.find(':') != std::string::npos) {
        const Reference inner = parse_reference(member);
        expand(manifests, inner.group, inner.identifier, visit, depth + 1);
      } else {
        expand(manifests, group, member, visit, depth + 1);
      }
    }
    return;
  }
  const auto permission = manifest->second.permissions.find(identifier);
  if (permission == manifest->second.permissions.end()) {
    throw std::invalid_argument("unknown permission: " + group + ":" + identifier);
  }
  visit(group, permission->second);
}

std::vector<GlobPattern> compile_all(const std::vector<std::string>& patterns) {
  std::vector<GlobPattern> out;
  for (const std::string& pattern : patterns) out.push_back(GlobPattern::compile(pattern));
  return out;
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  for (const GlobPattern& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

bool entry_admits(const ResolvedEntry& entry, std::string_view window, std::string_view webview,
                  const CallOrigin& origin) {
  if (entry.context.local != origin.local) return false;
  if (!entry.context.local) {
    const auto url = try_parse_url(origin.url);
    if (!url || !url_matches_pattern(*url, entry.context.url_pattern)) return false;
  }
  return any_matches(entry.webviews, webview) || any_matches(entry.windows, window);
}

bool scope_entry_matches(const Json& entry, const Url& url) {
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return false;
  return url_matches_pattern(url, entry["url"].get<std::string>());
}

}  // namespace

Capability default_capability(std::vector<std::string> window_patterns) {
  Capability capability;
  capability.identifier = "default";
  capability.description = "Janela principal e janelas de workspace";
  capability.windows = std::move(window_patterns);
  capability.local = true;

  auto url_entry = [](std::string_view pattern) {
    Json entry = Json::object();
    entry["url"] = std::string(pattern);
    return entry;
  };
  capability.permissions = {
      {"core:default", {}, {}},
      {"core:window:allow-close", {}, {}},
      {"core:window:allow-destroy", {}, {}},
      {"core:window:allow-minimize", {}, {}},
      {"core:window:allow-start-dragging", {}, {}},
      {"dialog:allow-open", {}, {}},
      {"dialog:allow-save", {}, {}},
      {"clipboard-manager:allow-read-text", {}, {}},
      {"clipboard-manager:allow-write-text", {}, {}},
      {"opener:allow-open-url", {url_entry(kSignInSitePattern), url_entry(kGitSitePattern)}, {}},
      {"opener:allow-reveal-item-in-dir", {}, {}},
      {"process:allow-restart", {}, {}},
      {"updater:default", {}, {}},
  };
  return capability;
}

std::string command_key(std::string_view group_key, std::string_view command) {
  if (group_key.starts_with("core:")) group_key.remove_prefix(5);
  return fmt::format("{}{}|{}", kPluginPrefix, group_key, command);
}

ResolvedAccessList resolve_capabilities(const ManifestMap& manifests, const std::vector<Capability>& capabilities) {
  ResolvedAccessList list;
  std::uint64_t next_scope_id = 1;

  for (const Capability& capability : capabilities) {
    const std::vector<GlobPattern> windows = compile_all(capability.windows);
    const std::vector<GlobPattern> webviews = compile_all(capability.webviews);
    std::vector<ExecutionContext> contexts;
    if (capability.local) contexts.push_back({true, {}});
    for (const std::string& url : capability.remote_urls) contexts.push_back({false, url});

    // The entry of this capability and execution context for a key.
    auto entry_for = [&](std::map<std::string, std::vector<ResolvedEntry>>& map, const std::string& key,
                         std::size_t context_index, std::map<std::string, std::size_t>& own) -> ResolvedEntry& {
      std::vector<ResolvedEntry>& entries = map[key];
      const std::string own_key = key + '\n' + std::to_string(context_index);
      if (const auto found = own.find(own_key); found != own.end()) return entries[found->second];
      own.emplace(own_key, entries.size());
      entries.push_back(ResolvedEntry{std::nullopt, windows, webviews, contexts[context_index]});
      return entries.back();
    };
    std::map<std::string, std::size_t> own_allowed;
    std::map<std::string, std::size_t> own_denied;

    for (const PermissionGrant& grant : capability.permissions) {
      const Reference reference = parse_reference(grant.reference);
      expand(manifests, reference.group, reference.identifier, [&](const std::string& group, const Permission& p) {
        std::vector<Json> allow = p.allowed_scope.value_or(std::vector<Json>{});
        std::vector<Json> deny = p.denied_scope.value_or(std::vector<Json>{});
        allow.insert(allow.end(), grant.allow.begin(), grant.allow.end());
        deny.insert(deny.end(), grant.deny.begin(), grant.deny.end());
        const bool scoped = !allow.empty() || !deny.empty();

        if (p.allowed_commands.empty() && p.denied_commands.empty()) {
          if (scoped) {
            ResolvedScope& global = list.global_scopes[group];
            global.allow.insert(global.allow.end(), allow.begin(), allow.end());
            global.deny.insert(global.deny.end(), deny.begin(), deny.end());
          }
          return;
        }
        for (std::size_t c = 0; c < contexts.size(); ++c) {
          for (const std::string& command : p.allowed_commands) {
            ResolvedEntry& entry = entry_for(list.allowed_commands, command_key(group, command), c, own_allowed);
            if (!scoped) continue;
            if (!entry.scope_id) entry.scope_id = next_scope_id++;
            ResolvedScope& scope = list.command_scopes[*entry.scope_id];
            scope.allow.insert(scope.allow.end(), allow.begin(), allow.end());
            scope.deny.insert(scope.deny.end(), deny.begin(), deny.end());
          }
          for (const std::string& command : p.denied_commands) {
            entry_for(list.denied_commands, command_key(group, command), c, own_denied);
          }
        }
      });
    }
  }
  return list;
}

std::vector<const ResolvedEntry*> RuntimeAuthority::resolve_access(std::string_view key, std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const CallOrigin& origin) const {
  std::vector<const ResolvedEntry*> admitted;
  if (access_.denied_commands.contains(std::string(key))) return admitted;
  const auto allowed = access_.allowed_commands.find(std::string(key));
  if (allowed == access_.allowed_commands.end()) return admitted;
  for (const ResolvedEntry& entry : allowed->second) {
    if (entry_admits(entry, window_label, webview_label, origin)) admitted.push_back(&entry);
  }
  return admitted;
}

const ResolvedScope* RuntimeAuthority::command_scope(std::uint64_t id) const {
  const auto found = access_.command_scopes.find(id);
  return found == access_.command_scopes.end() ? nullptr : &found->second;
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }
std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

GateDecision gate_call(const RuntimeAuthority& authority, std::string_view name, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin) {
  GateDecision decision;
  if (name == kChannelFetchCommand) {
    decision.route = GateDecision::Route::ChannelFetch;
    return decision;
  }
  const bool built_in = name.starts_with(kPluginPrefix);
  if (!built_in && origin.local && !authority.access().app_commands_resolved) {
    decision.route = GateDecision::Route::Application;
    decision.command = std::string(name);
    return decision;
  }
  const auto admitted = authority.resolve_access(name, window_label, webview_label, origin);
  if (admitted.empty()) {
    decision.refusal = not_allowed_text(name);
    return decision;
  }
  if (!built_in) {
    decision.route = GateDecision::Route::Application;
    decision.command = std::string(name);
    return decision;
  }
  const std::string_view rest = name.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    decision.refusal = not_found_text(name);
    return decision;
  }
  decision.route = GateDecision::Route::BuiltIn;
  decision.group = std::string(rest.substr(0, bar));
  decision.command = std::string(rest.substr(bar + 1));
  for (const ResolvedEntry* entry : admitted) {
    if (!entry->scope_id) continue;
    if (const ResolvedScope* scope = authority.command_scope(*entry->scope_id)) decision.scopes.push_back(scope);
  }
  return decision;
}

std::optional<std::string> unavailable_on_linux(std::string_view key) {
  // macOS menus and template icons, iOS scenes, and installing an update
  // (the installers are Windows programs). Window and application menus,
  // the default application menu and context menus popped up over a page
  // have nowhere to show: an app-mode Chromium window has no menu bar the
  // application can fill and no native menu it can open. Neither the browser
  // nor a Wayland desktop tells a program where the pointer is outside its
  // windows.
  static constexpr std::string_view kUnavailable[] = {
      "plugin:menu|create_default",
      "plugin:menu|popup",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:window|activity_name",
      "plugin:window|cursor_position",
      "plugin:window|scene_identifier",
  };
  for (std::string_view unavailable : kUnavailable) {
    if (key == unavailable) return fmt::format("Command {} not available on Linux", key);
  }
  return std::nullopt;
}

std::optional<std::string> open_url_refusal(std::span<const ResolvedScope* const> scopes, std::string_view url) {
  const auto parsed = try_parse_url(url);
  bool allowed = false;
  if (parsed) {
    for (const ResolvedScope* scope : scopes) {
      for (const Json& entry : scope->deny) {
        if (scope_entry_matches(entry, *parsed)) return fmt::format("Not allowed to open url {}", url);
      }
      for (const Json& entry : scope->allow) allowed = allowed || scope_entry_matches(entry, *parsed);
    }
  }
  if (allowed) return std::nullopt;
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace qv::context
