#include "shell/window_registry.h"

#include <algorithm>

#include "json/declared_forms.h"
#include "text/uuid.h"

namespace qv {

WindowRegistry::WindowRegistry() : windows("lock do registro de janelas envenenado") {}

void insert_window_context(WindowRegistry& registry, WindowContext context) {
  auto windows = registry.windows.lock();
  std::string label = context.label;
  windows->insert_or_assign(std::move(label), std::move(context));
}

WindowContext register_main_window(WindowRegistry& registry, std::optional<OpenPath> open_path) {
  WindowContext context{std::string(kMainWindowLabel), text::new_uuid_v4(), true, std::move(open_path),
                        std::nullopt, std::nullopt};
  insert_window_context(registry, context);
  return context;
}

WindowContext new_window_context(WindowRegistry& registry, std::optional<OpenPath> open_path,
                                 std::optional<std::string> selected_profile_id,
                                 std::optional<std::string> remote_workspace_path) {
  std::string label = std::string(kWorkspaceLabelPrefix) + text::new_uuid_v4();
  WindowContext context{std::move(label), text::new_uuid_v4(), false, std::move(open_path),
                        std::move(selected_profile_id), std::move(remote_workspace_path)};
  insert_window_context(registry, context);
  return context;
}

std::optional<WindowContext> find_window_context(WindowRegistry& registry, std::string_view label) {
  auto windows = registry.windows.lock();
  const auto it = windows->find(std::string(label));
  if (it == windows->end()) return std::nullopt;
  return it->second;
}

std::optional<WindowContext> remove_window_context(WindowRegistry& registry, std::string_view label) {
  registry.hidden.forget(label);
  auto windows = registry.windows.lock();
  const auto it = windows->find(std::string(label));
  if (it == windows->end()) return std::nullopt;
  WindowContext removed = std::move(it->second);
  windows->erase(it);
  return removed;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::OpenPath> {
  using Form = Record<qv::OpenPath, JsonForm>;
  static constexpr std::string_view name = "OpenPath";
  static constexpr auto fields =
      std::tuple{Field{"path", &OpenPath::path}, Field{"isDirectory", &OpenPath::is_directory}};
};

template <>
struct JsonForm<qv::WindowContext> {
  using Form = Record<qv::WindowContext, JsonForm>;
  static constexpr std::string_view name = "WindowContext";
  static constexpr auto fields = std::tuple{
      Field{"label", &WindowContext::label},
      Field{"sessionId", &WindowContext::session_id},
      Field{"isPrimary", &WindowContext::is_primary},
      Field{"openPath", &WindowContext::open_path},
      Field{"selectedProfileId", &WindowContext::selected_profile_id},
      Field{"remoteWorkspacePath", &WindowContext::remote_workspace_path},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::OpenPath)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::WindowContext)

}  // namespace qv::json
