#include <gtest/gtest.h>

#include <numeric>

#include "context/access.h"
#include "context/permissions.h"

namespace qv::context {
namespace {

const ManifestMap& manifests() {
  static const ManifestMap map = build_manifest_map();
  return map;
}

const RuntimeAuthority& authority() {
  static const RuntimeAuthority value(build_manifest_map(),
                                      resolve_capabilities(build_manifest_map(), {default_capability()}));
  return value;
}

std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(PermissionManifests, TotalsAndTheRuleForEveryCommand) {
  const ManifestMap& map = manifests();
  EXPECT_EQ(keys_of(map),
            (std::vector<std::string>{"clipboard-manager", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "dialog", "log", "opener", "process", "updater"}));
  std::size_t permissions = 0;
  std::size_t members = 0;
  std::size_t commands = 0;
  for (const auto& [group, manifest] : map) {
    ASSERT_TRUE(manifest.default_set) << group;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
    permissions += manifest.permissions.size();
    members += manifest.default_set->members.size();
    for (const auto& [identifier, permission] : manifest.permissions) {
      EXPECT_EQ(identifier, permission.identifier);
      EXPECT_FALSE(permission.version || permission.description || permission.platforms) << identifier;
      EXPECT_FALSE(permission.denied_scope) << identifier;
      EXPECT_LE(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << identifier;
      for (const std::string& command : permission.allowed_commands) {
        if (identifier != "allow-ask" && identifier != "allow-confirm") {
          EXPECT_EQ(identifier, allow_identifier(command));
        }
      }
      if (identifier.starts_with("allow-") && !permission.allowed_commands.empty()) {
        ++commands;
        // Every command has its deny twin, which denies that command alone.
        const auto twin = manifest.permissions.find("deny-" + identifier.substr(6));
        ASSERT_NE(twin, manifest.permissions.end()) << identifier;
        EXPECT_TRUE(twin->second.allowed_commands.empty());
        EXPECT_EQ(twin->second.denied_commands, permission.allowed_commands);
      }
    }
    // Members name permissions of the same manifest, or (core) other sets.
    for (const std::string& member : manifest.default_set->members) {
      if (group == "core") {
        EXPECT_TRUE(map.contains(member.substr(0, member.size() - 8)) && member.ends_with(":default")) << member;
      } else {
        EXPECT_TRUE(manifest.permissions.contains(member)) << group << " " << member;
      }
    }
  }
  EXPECT_EQ(permissions, 369u);
  EXPECT_EQ(members, 114u);
  EXPECT_EQ(commands - 2, 182u);  // allow-ask and allow-confirm are no commands of their own
}

TEST(PermissionManifests, EntriesOutsideTheRule) {
  const ManifestMap& map = manifests();
  const PermissionManifest& core = map.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members.size(), 9u);
  EXPECT_EQ(core.default_set->members.front(), "core:path:default");

  const PermissionManifest& clipboard = map.at("clipboard-manager");
  ASSERT_TRUE(clipboard.default_set);  // present, and empty
  EXPECT_TRUE(clipboard.default_set->members.empty());

  const PermissionManifest& dialog = map.at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).allowed_commands, std::vector<std::string>{"message"}) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).denied_commands, std::vector<std::string>{"message"}) << id;
  }

  const PermissionManifest& opener = map.at("opener");
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  ASSERT_TRUE(urls.allowed_scope);
  EXPECT_EQ(Json(*urls.allowed_scope).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(urls.denied_scope);  // absent, not empty
  EXPECT_FALSE(opener.permissions.contains("deny-default-urls"));
  EXPECT_EQ(opener.permissions.size(), 7u);

  // Byte order: a prefix sorts first.
  const auto& event = map.at("core:event").permissions;
  EXPECT_LT(std::distance(event.begin(), event.find("allow-emit")), std::distance(event.begin(), event.find("allow-emit-to")));
  const std::vector<std::string> tray = keys_of(map.at("core:tray").permissions);
  const auto at = [&](const char* id) { return std::find(tray.begin(), tray.end(), id) - tray.begin(); };
  EXPECT_LT(at("allow-set-icon"), at("allow-set-icon-as-template"));
  EXPECT_LT(at("allow-set-icon-as-template"), at("allow-set-icon-with-as-template"));
  EXPECT_TRUE(std::is_partitioned(tray.begin(), tray.end(), [](const std::string& id) { return id.starts_with("allow-"); }));
  EXPECT_LT(std::distance(map.begin(), map.find("clipboard-manager")), std::distance(map.begin(), map.find("core")));
  EXPECT_LT(std::distance(map.begin(), map.find("core")), std::distance(map.begin(), map.find("core:app")));

  // Default members keep their given order.
  const auto& window = map.at("core:window").default_set->members;
  EXPECT_EQ(window.size(), 28u);
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(allow_identifier("set_title_bar_style"), "allow-set-title-bar-style");
  EXPECT_EQ(map.at("core:window").permissions.size(), 156u);
}

TEST(ResolvedAccess, TheGrantYieldsExactlyTheAllowedCommands) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
               "supports_multiple_windows", "version"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                  "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "start_dragging", "theme", "title"}},
  };
  std::vector<std::string> expected_keys;
  for (const auto& [group, commands] : expected) {
    for (const std::string& command : commands) expected_keys.push_back("plugin:" + group + "|" + command);
  }
  std::sort(expected_keys.begin(), expected_keys.end());

  const ResolvedAccessList& list = authority().access();
  EXPECT_EQ(keys_of(list.allowed_commands), expected_keys);
  EXPECT_EQ(list.allowed_commands.size(), 107u);
  EXPECT_TRUE(list.denied_commands.empty());
  EXPECT_TRUE(list.global_scopes.empty());
  EXPECT_FALSE(list.app_commands_resolved);
  for (const auto& [key, entries] : list.allowed_commands) {
    ASSERT_EQ(entries.size(), 1u) << key;
    const ResolvedEntry& entry = entries.front();
    ASSERT_EQ(entry.windows.size(), 2u);
    EXPECT_EQ(entry.windows[0].source(), "main");
    EXPECT_EQ(entry.windows[1].source(), "workspace-*");
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_TRUE(entry.context.local);
    EXPECT_EQ(entry.scope_id, key == "plugin:opener|open_url" ? std::optional<std::uint64_t>(1) : std::nullopt) << key;
  }
  ASSERT_EQ(list.command_scopes.size(), 1u);
  EXPECT_EQ(Json(list.command_scopes.at(1).allow).dump(),
            R"([{"url":"https://auth.openai.com/*"},{"url":"https://git-scm.com/*"}])");
  EXPECT_TRUE(list.command_scopes.at(1).deny.empty());
}

TEST(ResolvedAccess, TheGateAdmitsOnlyGrantedCommandsFromGrantedLocalWindows) {
  const std::string uuid = "workspace-0f8fad5b-d9cb-469f-a165-70867728950e";
  const CallOrigin local{true, {}};
  const CallOrigin remote{false, "https://example.com/page"};
  using Route = GateDecision::Route;
  const struct {
    std::string_view name;
    std::string window;
    CallOrigin origin;
    Route route;
  } cases[] = {
      {"plugin:window|start_dragging", "main", local, Route::BuiltIn},
      {"plugin:updater|check", uuid, local, Route::BuiltIn},
      {"plugin:window|internal_toggle_maximize", "main", local, Route::BuiltIn},
      {"plugin:window|minimize", uuid, local, Route::BuiltIn},
      {"plugin:window|maximize", "main", local, Route::Refused},
      {"plugin:window|toggle_maximize", "main", local, Route::Refused},
      {"plugin:window|set_title", uuid, local, Route::Refused},
      {"plugin:window|hide", "main", local, Route::Refused},
      {"plugin:window|start_dragging", "browser-42", local, Route::Refused},
      {"plugin:window|start_dragging", "browser-42", remote, Route::Refused},
      {"plugin:dialog|message", "main", local, Route::Refused},
      {"plugin:dialog|open", "main", local, Route::BuiltIn},
      {"plugin:dialog|save", "main", local, Route::BuiltIn},
      {"plugin:process|exit", "main", local, Route::Refused},
      {"plugin:process|restart", "main", local, Route::BuiltIn},
      {"plugin:log|log", "main", local, Route::Refused},
      {"plugin:opener|open_path", "main", local, Route::Refused},
      {"plugin:opener|reveal_item_in_dir", "main", local, Route::BuiltIn},
      {"plugin:opener|open_url", "main", local, Route::BuiltIn},
      {"plugin:clipboard-manager|read_text", "main", local, Route::BuiltIn},
      {"plugin:clipboard-manager|write_text", "main", local, Route::BuiltIn},
      {"plugin:clipboard-manager|read_image", "main", local, Route::Refused},
      {"plugin:clipboard-manager|write_html", "main", local, Route::Refused},
      {"plugin:clipboard-manager|write_image", "main", local, Route::Refused},
      {"plugin:clipboard-manager|clear", "main", local, Route::Refused},
      {"plugin:window|start_dragging", "Main", local, Route::Refused},
      {"plugin:window|start_dragging", "workspace-", local, Route::BuiltIn},
      {"plugin:window|start_dragging", "WORKSPACE-1", local, Route::Refused},
      {"plugin:window|start_dragging", "main", remote, Route::Refused},
      {"plugin:core:window|start_dragging", "main", local, Route::Refused},
      {"plugin:nothing", "main", local, Route::Refused},
      {"list_profiles", "main", local, Route::Application},
      {"list_profiles", "browser-42", local, Route::Application},
      {"list_profiles", "main", remote, Route::Refused},
      {"no_such_command", "main", local, Route::Application},
      {kChannelFetchCommand, "browser-42", remote, Route::ChannelFetch},
  };
  for (const auto& c : cases) {
    const GateDecision decision = gate_call(authority(), c.name, c.window, c.window, c.origin);
    EXPECT_EQ(decision.route, c.route) << c.name << " from " << c.window;
    if (c.route == Route::Refused) {
      EXPECT_EQ(decision.refusal, "Command " + std::string(c.name) + " not allowed by ACL");
    }
    if (c.route == Route::BuiltIn) {
      const std::string_view rest = c.name.substr(7);
      EXPECT_EQ(decision.group + "|" + decision.command, rest);
    }
  }
}

TEST(ResolvedAccess, AddingAnApplicationCommandToTheGrantChangesNothingForLocalPages) {
  ManifestMap map = build_manifest_map();
  PermissionManifest own;
  own.permissions.emplace("allow-list-profiles", Permission{"allow-list-profiles", {}, {}, {"list_profiles"}, {}, {}, {}, {}});
  map.emplace("app-own", std::move(own));
  Capability capability = default_capability();
  capability.permissions.push_back({"app-own:allow-list-profiles", {}, {}});
  const RuntimeAuthority extended(map, resolve_capabilities(map, {capability}));
  for (const std::string_view window : {"main", "browser-1"}) {
    EXPECT_EQ(gate_call(extended, "list_profiles", window, window, {true, {}}).route, GateDecision::Route::Application);
  }
  EXPECT_EQ(gate_call(extended, "list_profiles", "main", "main", {false, "https://x.test/"}).route,
            GateDecision::Route::Refused);
}

TEST(ResolvedAccess, TheOpenerOpensOnlyTheTwoSitesOfItsScope) {
  const GateDecision decision = gate_call(authority(), "plugin:opener|open_url", "main", "main", {true, {}});
  ASSERT_EQ(decision.scopes.size(), 1u);
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://auth.openai.com/log-in", true},
      {"https://AUTH.OPENAI.COM/", true},
      {"https://auth.openai.com", true},
      {"https://git-scm.com/docs/git-rebase?x=1#y", true},
      {"https://git-scm.com:443/book", true},
      {"https://git-scm.com:8443/book", false},
      {"http://git-scm.com/", false},
      {"https://www.git-scm.com/", false},
      {"https://git-scm.com.evil.test/", false},
      {"https://git-scm.com@evil.test/", false},
      {"https://example.com/", false},
      {"mailto:someone@example.com", false},
      {"tel:+5511999999999", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    const auto refusal = open_url_refusal(decision.scopes, c.url);
    EXPECT_EQ(!refusal, c.allowed) << c.url;
    if (refusal) {
      EXPECT_EQ(*refusal, "Not allowed to open url " + std::string(c.url));
    }
  }
}

TEST(ResolvedAccess, AdmittedCommandsWithoutALinuxCounterpartAreRefusedAfterTheGate) {
  std::vector<std::string> unavailable;
  for (const auto& [key, entries] : authority().access().allowed_commands) {
    if (const auto refusal = unavailable_on_linux(key)) {
      EXPECT_EQ(*refusal, "Command " + key + " not available on Linux");
      unavailable.push_back(key);
    }
  }
  EXPECT_EQ(unavailable, (std::vector<std::string>{
                             "plugin:menu|create_default", "plugin:menu|popup", "plugin:menu|set_as_app_menu",
                             "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
                             "plugin:menu|set_as_windows_menu_for_nsapp",
                             "plugin:tray|set_icon_as_template", "plugin:tray|set_show_menu_on_left_click",
                             "plugin:updater|download_and_install", "plugin:updater|install",
                             "plugin:window|activity_name", "plugin:window|cursor_position",
                             "plugin:window|scene_identifier"}));
}

TEST(ResolvedAccess, ALabelPatternThatDoesNotCompileFailsTheBuild) {
  EXPECT_THROW(resolve_capabilities(manifests(), {default_capability({"main", "workspace-***"})}), GlobError);
  Capability unknown = default_capability();
  unknown.permissions.push_back({"nothing:allow-x", {}, {}});
  EXPECT_THROW(resolve_capabilities(manifests(), {unknown}), std::invalid_argument);
}

}  // namespace
}  // namespace qv::context
