#include "chromium_host/builtin_commands.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "chromium_host/chromium_host.h"
#include "chromium_host/file_dialogs.h"
#include "chromium_host/menu_tray_commands.h"
#include "chromium_host/resources.h"
#include "chromium_host/updater_commands.h"
#include "platform/paths.h"
#include "runtime/process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A refusal carrying the shell's text.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string string_arg(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    throw Refusal(fmt::format("invalid args `{}`: expected a string", key));
  }
  return it->get<std::string>();
}

// The window a window command names ("label"), else the caller's.
std::string target_label(const Json& args, const std::string& caller) {
  const auto it = args.find("label");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return caller;
}

// Starts the desktop's opener for `what` and does not wait: the program it
// opens stays when the opener is done, so the opener is not part of any group
// this process ends.
void open_with_desktop(const std::string& what) {
  const SpawnResult<pid_t> started = spawn_detached(ProcessSpec{"xdg-open", {what}});
  if (!started) {
    throw Refusal(fmt::format("não foi possível abrir {}: {}", what, std::strerror(started.error().error_number)));
  }
}

}  // namespace

namespace builtin_path {

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const std::string text = fs::path(path).lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') return text.substr(0, text.size() - 1);
  return text.empty() ? "." : text;
}

std::string join(const std::vector<std::string>& parts) {
  // Each part is appended as a path is extended: an absolute part starts over.
  fs::path joined;
  for (const std::string& part : parts) joined /= part;
  return normalize(joined.string());
}

std::string dirname(std::string_view path) {
  const fs::path parent = fs::path(normalize(path)).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string name = fs::path(normalize(path)).filename().string();
  if (!ext.empty()) {
    const std::string suffix = ext.starts_with('.') ? std::string(ext) : "." + std::string(ext);
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace builtin_path

BuiltinCommands::BuiltinCommands(ChromiumHost& host)
    : host_(host),
      resources_(std::make_unique<ResourceTable>()),
      dialogs_(std::make_unique<FileDialogs>(host)),
      updater_(std::make_unique<UpdaterCommands>(host, *resources_)),
      menus_(std::make_unique<MenuTrayCommands>(host, *resources_)) {}

BuiltinCommands::~BuiltinCommands() = default;

void BuiltinCommands::window_gone(const std::string& window_label) { dialogs_->window_gone(window_label); }

void BuiltinCommands::handle(const context::GateDecision& decision, const std::string& key,
                             const std::string& window_label, Json args, const Resolve& resolve) {
  if (const auto unavailable = context::unavailable_on_linux(key)) {
    resolve(false, Json(*unavailable));
    return;
  }
  if (!args.is_object()) args = Json::object();
  // Groups that answer later, off the main thread.
  if (decision.group == "dialog" && dialogs_->handle(decision.command, window_label, args, resolve)) return;
  if (decision.group == "updater" && updater_->handle(decision.command, window_label, args, resolve)) return;
  bool handled = false;
  Json result;
  try {
    const std::string& group = decision.group;
    const std::string& command = decision.command;
    if (group == "app") {
      result = app(command, args, handled);
    } else if (group == "event") {
      result = event(command, args, handled);
    } else if (group == "window") {
      result = window(command, window_label, args, handled);
    } else if (group == "webview") {
      result = webview(command, window_label, args, handled);
    } else if (group == "path") {
      result = path(command, args, handled);
    } else if (group == "image") {
      result = menus_->image(command, args, handled);
    } else if (group == "menu") {
      result = menus_->menu(command, args, handled);
    } else if (group == "tray") {
      result = menus_->tray(command, args, handled);
    } else if (group == "opener") {
      result = opener(command, decision, args, handled);
    } else if (group == "clipboard-manager") {
      result = clipboard(command, window_label, args, handled);
    } else if (group == "resources" && command == "close") {
      handled = true;
      const auto rid = args.find("rid");
      if (rid == args.end() || !rid->is_number_unsigned()) throw Refusal("invalid args `rid`: expected a resource id");
      resources_->close(rid->get<ResourceTable::Rid>());
      result = nullptr;
    } else if (group == "process" && command == "restart") {
      handled = true;
      if (!host_.restart_handler_) throw Refusal(context::not_found_text(key));
      host_.restart_handler_();
      result = nullptr;
    }
  } catch (const Refusal& refusal) {
    resolve(false, Json(refusal.what()));
    return;
  } catch (const std::exception& failure) {
    resolve(false, Json(failure.what()));
    return;
  }
  if (!handled) {
    resolve(false, Json(context::not_found_text(key)));
    return;
  }
  resolve(true, std::move(result));
}

Json BuiltinCommands::app(const std::string& command, const Json&, bool& handled) {
  handled = true;
  const auto& configuration = host_.context().configuration;
  if (command == "version") return configuration.version.value_or("");
  if (command == "name") return configuration.product_name.value_or("");
  if (command == "identifier") return configuration.identifier;
  if (command == "shell_version") return host_.shell_version();
  if (command == "bundle_type") return nullptr;
  if (command == "supports_multiple_windows") return true;
  // The application sends no application-wide events of its own.
  if (command == "register_listener" || command == "remove_listener") return nullptr;
  handled = false;
  return nullptr;
}

Json BuiltinCommands::event(const std::string& command, const Json& args, bool& handled) {
  handled = true;
  const Json payload = args.value("payload", Json(nullptr));
  if (command == "emit") {
    host_.emit_all(string_arg(args, "event"), payload);
    return nullptr;
  }
  if (command == "emit_to") {
    const auto target = args.find("target");
    std::string label;
    if (target != args.end() && target->is_string()) label = target->get<std::string>();
    if (target != args.end() && target->is_object()) label = target->value("label", std::string());
    host_.emit_to(label, string_arg(args, "event"), payload);
    return nullptr;
  }
  // A page's own listener: the page keeps the callback that the handler id
  // names and calls it for the events that reach its window; the id answered
  // here is what it later stops listening by.
  if (command == "listen") {
    string_arg(args, "event");
    const auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned()) {
      throw Refusal("invalid args `handler`: expected a callback id");
    }
    return next_event_id_++;
  }
  if (command == "unlisten") {
    string_arg(args, "event");
    const auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned()) throw Refusal("invalid args `eventId`: expected an event id");
    return nullptr;
  }
  handled = false;
  return nullptr;
}

Json BuiltinCommands::window(const std::string& command, const std::string& caller, const Json& args, bool& handled) {
  handled = true;
  const std::string label = target_label(args, caller);
  if (command == "get_all_windows") return host_.window_labels();
  if (!host_.window_exists(label)) throw Refusal(fmt::format("window not found: {}", label));
  if (command == "close") {
    host_.request_close_window(label);
    return nullptr;
  }
  if (command == "destroy") {
    host_.destroy_window(label);
    return nullptr;
  }
  if (command == "minimize") {
    host_.set_window_state(label, "minimized");
    return nullptr;
  }
  if (command == "internal_toggle_maximize") {
    const auto bounds = host_.window_bounds(label);
    host_.set_window_state(label, bounds && bounds->state == "maximized" ? "normal" : "maximized");
    return nullptr;
  }
  if (command == "title") return host_.window_page_title(label).value_or("");
  if (command == "scale_factor") return host_.scale_factor(label).value_or(1.0);
  if (command == "is_visible") return !host_.window_hidden(label);
  if (command == "is_decorated" || command == "is_resizable" || command == "is_maximizable" ||
      command == "is_minimizable" || command == "is_closable" || command == "is_enabled") {
    return true;
  }
  if (command == "is_always_on_top") return false;
  if (Json answer; window_query(command, label, args, answer)) return answer;
  const auto bounds = host_.window_bounds(label);
  if (!bounds) throw Refusal(fmt::format("window not found: {}", label));
  const double scale = host_.scale_factor(label).value_or(1.0);
  if (command == "is_minimized") return bounds->state == "minimized";
  if (command == "is_maximized") return bounds->state == "maximized";
  if (command == "is_fullscreen") return bounds->state == "fullscreen";
  if (command == "outer_position" || command == "inner_position") {
    return Json{{"x", bounds->left}, {"y", bounds->top}};
  }
  if (command == "outer_size") return Json{{"width", bounds->width}, {"height", bounds->height}};
  if (command == "inner_size") {
    const auto inner = host_.window_inner_size(label);
    if (!inner) return Json{{"width", bounds->width}, {"height", bounds->height}};
    return Json{{"width", std::lround(inner->first * scale)}, {"height", std::lround(inner->second * scale)}};
  }
  handled = false;
  return nullptr;
}

Json BuiltinCommands::webview(const std::string& command, const std::string& caller, const Json& args, bool& handled) {
  handled = true;
  if (command == "get_all_webviews") {
    Json all = Json::array();
    for (const std::string& label : host_.window_labels()) all.push_back({{"windowLabel", label}, {"label", label}});
    return all;
  }
  const std::string label = target_label(args, caller);
  if (command == "webview_position") return Json{{"x", 0}, {"y", 0}};
  if (command == "webview_size") {
    const auto inner = host_.window_inner_size(label);
    const double scale = host_.scale_factor(label).value_or(1.0);
    if (!inner) throw Refusal(fmt::format("webview not found: {}", label));
    return Json{{"width", std::lround(inner->first * scale)}, {"height", std::lround(inner->second * scale)}};
  }
  // The web inspector is switched off in the application's windows.
  if (command == "internal_toggle_devtools") return nullptr;
  handled = false;
  return nullptr;
}

Json BuiltinCommands::path(const std::string& command, const Json& args, bool& handled) {
  handled = true;
  if (command == "join" || command == "resolve") {
    std::vector<std::string> parts;
    for (const Json& part : args.value("paths", Json::array())) {
      if (!part.is_string()) throw Refusal("invalid args `paths`: expected strings");
      parts.push_back(part.get<std::string>());
    }
    if (command == "join") return builtin_path::join(parts);
    fs::path resolved = fs::current_path();
    for (const std::string& part : parts) resolved = fs::path(part).is_absolute() ? fs::path(part) : resolved / part;
    return builtin_path::normalize(resolved.string());
  }
  if (command == "normalize") return builtin_path::normalize(string_arg(args, "path"));
  if (command == "dirname") return builtin_path::dirname(string_arg(args, "path"));
  if (command == "extname") return builtin_path::extname(string_arg(args, "path"));
  if (command == "basename") return builtin_path::basename(string_arg(args, "path"), args.value("ext", std::string()));
  if (command == "is_absolute") return fs::path(string_arg(args, "path")).is_absolute();
  if (command == "resolve_directory") {
    // The shell's numbering of its base folders; those without a place on
    // this system are refused.
    const int directory = args.value("directory", 0);
    std::optional<fs::path> base;
    const auto home = platform::home_dir();
    switch (directory) {
      case 2: base = home ? std::optional(*home / ".cache") : std::nullopt; break;
      case 3: base = home ? std::optional(*home / ".config") : std::nullopt; break;
      case 4:
      case 5: base = home ? std::optional(*home / ".local/share") : std::nullopt; break;
      case 6: base = platform::documents_dir(); break;
      case 12: base = fs::temp_directory_path(); break;
      case 13: base = home ? std::optional(*home / ".config" / platform::kAppIdentifier) : std::nullopt; break;
      case 14:
      case 15: base = platform::data_dir(); break;
      case 16: base = platform::cache_dir(); break;
      case 17: if (auto data = platform::data_dir()) base = platform::log_dir(*data); break;
      case 21: base = home; break;
      default: break;
    }
    if (!base) throw Refusal("unknown path");
    const std::string rest = args.value("path", std::string());
    return builtin_path::normalize((rest.empty() ? *base : *base / rest).string());
  }
  handled = false;
  return nullptr;
}

Json BuiltinCommands::opener(const std::string& command, const context::GateDecision& decision, const Json& args,
                             bool& handled) {
  handled = true;
  if (command == "open_url") {
    const std::string url = string_arg(args, "url");
    if (const auto refusal = context::open_url_refusal(decision.scopes, url)) throw Refusal(*refusal);
    open_with_desktop(url);
    return nullptr;
  }
  if (command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const Json& path : args["paths"]) {
        if (path.is_string()) paths.push_back(path.get<std::string>());
      }
    } else {
      paths.push_back(string_arg(args, "path"));
    }
    for (const std::string& path : paths) {
      std::error_code ec;
      if (!fs::exists(path, ec)) throw Refusal(fmt::format("path not found: {}", path));
      const fs::path folder = fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path();
      // Absolute, so a name beginning with "-" never reads as an option of
      // the opener.
      open_with_desktop(fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal().string());
    }
    return nullptr;
  }
  handled = false;
  return nullptr;
}

}  // namespace qv
