#include "shell/window_registry.h"

#include <algorithm>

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
