#include "context/permissions.h"

#include <initializer_list>

namespace qv::context {
namespace {

using Names = std::initializer_list<std::string_view>;

struct Group {
  std::string_view key;
  Names commands;
  Names default_members;
};

// The commands of each group and its default set, as the shell defines them.
// Commands are listed once each; default members keep their given order.
const Group kGroups[] = {
    {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "shell_version", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",  "allow-scale-factor",         "allow-inner-position",   "allow-outer-position",
      "allow-inner-size",       "allow-outer-size",           "allow-is-fullscreen",    "allow-is-minimized",
      "allow-is-maximized",     "allow-is-focused",           "allow-is-decorated",     "allow-is-resizable",
      "allow-is-maximizable",   "allow-is-minimizable",       "allow-is-closable",      "allow-is-visible",
      "allow-is-enabled",       "allow-title",                "allow-current-monitor",  "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",  "allow-theme",
      "allow-is-always-on-top", "allow-activity-name",        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"log", {"log"}, {"allow-log"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

Permission command_permission(std::string identifier, std::vector<std::string> allowed,
                              std::vector<std::string> denied) {
  Permission permission;
  permission.identifier = std::move(identifier);
  permission.allowed_commands = std::move(allowed);
  permission.denied_commands = std::move(denied);
  return permission;
}

void insert(PermissionManifest& manifest, Permission permission) {
  std::string key = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

// Entries outside the allow/deny rule.
void add_extra_permissions(std::string_view group, PermissionManifest& manifest) {
  if (group == "dialog") {
    // The ask and confirm boxes are both the message command.
    for (const char* alias : {"ask", "confirm"}) {
      insert(manifest, command_permission(std::string("allow-") + alias, {"message"}, {}));
      insert(manifest, command_permission(std::string("deny-") + alias, {}, {"message"}));
    }
  } else if (group == "opener") {
    Permission urls = command_permission("allow-default-urls", {}, {});
    std::vector<Json> scope;
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      Json entry = Json::object();
      entry["url"] = url;
      scope.push_back(std::move(entry));
    }
    urls.allowed_scope = std::move(scope);
    insert(manifest, std::move(urls));
  }
}

}  // namespace

std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

ManifestMap build_manifest_map() {
  ManifestMap map;
  for (const Group& group : kGroups) {
    PermissionManifest manifest;
    PermissionSet defaults;
    defaults.identifier = "default";
    for (std::string_view member : group.default_members) defaults.members.emplace_back(member);
    manifest.default_set = std::move(defaults);
    for (std::string_view command : group.commands) {
      insert(manifest, command_permission(allow_identifier(command), {std::string(command)}, {}));
      insert(manifest, command_permission(deny_identifier(command), {}, {std::string(command)}));
    }
    add_extra_permissions(group.key, manifest);
    map.insert_or_assign(std::string(group.key), std::move(manifest));
  }
  return map;
}

}  // namespace qv::context
