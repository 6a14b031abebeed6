#include "chromium_host/file_dialogs.h"

#include <filesystem>
#include <stdexcept>

#include "chromium_host/chromium_host.h"
#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDialogBusy = "Já existe um diálogo aberto nesta janela.";

std::optional<std::string> optional_string(const Json& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

bool flag(const Json& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("invalid type for `{}`: expected a boolean", key));
  return it->get<bool>();
}

std::vector<portal::FileFilter> read_filters(const Json& options) {
  std::vector<portal::FileFilter> filters;
  const auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array()) throw std::invalid_argument("invalid type for `filters`: expected a sequence");
  for (const Json& entry : *it) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("extensions") ||
        !entry["extensions"].is_array()) {
      throw std::invalid_argument("invalid filter: expected `name` and `extensions`");
    }
    portal::FileFilter filter{entry["name"].get<std::string>(), {}};
    for (const Json& extension : entry["extensions"]) {
      if (!extension.is_string()) throw std::invalid_argument("invalid filter: `extensions` must hold strings");
      std::string text = extension.get<std::string>();
      if (text.starts_with('.')) text.erase(0, 1);
      filter.patterns.push_back(text == "*" || text.empty() ? std::string("*") : "*." + text);
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

DialogCall read_dialog_options(const Json& args, bool save) {
  Json options = Json::object();
  if (const auto it = args.find("options"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("invalid type for `options`: expected a map");
    options = *it;
  }
  DialogCall call;
  portal::FileChooserRequest& request = call.request;
  request.kind = save ? portal::FileChooserRequest::Kind::Save : portal::FileChooserRequest::Kind::Open;
  request.filters = read_filters(options);
  if (!save) {
    request.multiple = flag(options, "multiple");
    request.directory = flag(options, "directory");
    call.answers_list = request.multiple;
  }
  request.title = optional_string(options, "title").value_or(save ? "Salvar arquivo" : request.directory
                                                                                   ? "Escolher pasta"
                                                                                   : "Abrir arquivo");
  if (const auto default_path = optional_string(options, "defaultPath"); default_path && !default_path->empty()) {
    std::error_code ec;
    const fs::path path(*default_path);
    if (default_path->ends_with('/') || fs::is_directory(path, ec)) {
      request.current_folder = path.lexically_normal().string();
    } else {
      if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
        request.current_folder = path.parent_path().lexically_normal().string();
      }
      if (save) request.current_name = path.filename().string();
    }
  }
  return call;
}

Json dialog_answer(const DialogCall& call, const std::optional<std::vector<std::string>>& paths) {
  if (!paths || paths->empty()) return nullptr;
  if (call.answers_list) return Json(*paths);
  return Json(paths->front());
}

bool FileDialogs::handle(const std::string& command, const std::string& window_label, const Json& args,
                         const Resolve& resolve) {
  if (command != "open" && command != "save") return false;
  DialogCall call;
  try {
    call = read_dialog_options(args, command == "save");
  } catch (const std::invalid_argument& failure) {
    resolve(false, Json(fmt::format("invalid args `options` for command `{}`: {}", command, failure.what())));
    return true;
  }
  if (open_.contains(window_label)) {
    resolve(false, Json(std::string(kDialogBusy)));
    return true;
  }
  const CancellationToken cancel;
  const std::uint64_t id = next_id_++;
  open_[window_label] = OpenDialog{id, cancel};
  set_input_blocked(window_label, true);
  // The user may take as long as they like: the choice is awaited off the
  // main thread, and the window is given back when it ends.
  task_pool().spawn([this, alive = std::weak_ptr<int>(alive_), chooser = chooser_, call = std::move(call), cancel, id,
                     window_label, resolve] {
    bool ok = true;
    Json answer;
    try {
      answer = dialog_answer(call, chooser(call.request, cancel));
    } catch (const portal::PortalError& failure) {
      ok = false;
      answer = failure.what();
      log::warn(log::kHost, "diálogo de arquivos indisponível", {{"window_label", window_label}, {"error", failure.what()}});
    } catch (const std::exception& failure) {
      ok = false;
      answer = failure.what();
    }
    run_on_main([this, alive, id, window_label, ok, answer = std::move(answer), resolve]() mutable {
      if (alive.expired()) return;
      const auto it = open_.find(window_label);
      if (it != open_.end() && it->second.id == id) {
        open_.erase(it);
        set_input_blocked(window_label, false);
      }
      resolve(ok, std::move(answer));
    });
  });
  return true;
}

FileDialogs::~FileDialogs() {
  for (auto& [label, dialog] : open_) dialog.cancel.cancel();
}

void FileDialogs::window_gone(const std::string& window_label) {
  const auto it = open_.find(window_label);
  if (it == open_.end()) return;
  it->second.cancel.cancel();
  open_.erase(it);
}

void FileDialogs::set_input_blocked(const std::string& window_label, bool blocked) {
  const auto session = host_.window_session(window_label);
  if (!session) return;
  host_.devtools().send("Input.setIgnoreInputEvents", {{"ignore", blocked}}, *session);
}

}  // namespace qv
