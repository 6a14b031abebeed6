#include "app/application.h"

#include <cstdio>

#include "app/areas.h"
#include "errors/app_error.h"
#include "shell/window_events.h"

namespace qv {

// The full command table: each area adds the commands it answers, in the
// areas' order.
CommandTable application_commands() {
  CommandTable table;
  table.add_state_steps(linked_state_steps());
  for (const AreaDescriptor* area : linked_areas()) {
    if (area->register_commands) area->register_commands(table);
    if (area->add_revocation_stages) table.add_revocation_stages(area->add_revocation_stages);
    if (area->add_agent_tools) table.add_agent_tools(area->add_agent_tools);
    if (area->add_conversation_hooks) table.add_conversation_hooks(area->add_conversation_hooks);
    if (area->at_start) table.add_start_step(area->at_start);
  }
  return table;
}

std::vector<StateStep> linked_state_steps() {
  std::vector<StateStep> steps;
  for (const AreaDescriptor* area : linked_areas())
    steps.insert(steps.end(), area->state_steps.begin(), area->state_steps.end());
  return steps;
}

std::vector<StartStep> linked_start_steps() {
  std::vector<StartStep> steps;
  for (const AreaDescriptor* area : linked_areas()) {
    if (area->at_start) steps.push_back(area->at_start);
  }
  return steps;
}

AppState load_application_state(const std::filesystem::path& data_dir, std::shared_ptr<CredentialStore> credentials) {
  return load_app_state(data_dir, linked_state_steps(), std::move(credentials));
}

std::unique_ptr<App> make_application(ShellHost& host) {
  auto app = std::make_unique<App>(host, application_commands());
  host.set_window_event_handler(
      [&app = *app](const std::string& label, const WindowEvent& event) { handle_window_event(app, label, event); });
  return app;
}

bool start_application(App& app, const SetupOptions& options) {
  try {
    setup_app(app, options);
    return true;
  } catch (const AppError& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", debug_string(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", error.what());
  }
  return false;
}

void end_application(App& app) {
  for (const AreaDescriptor* area : linked_areas()) {
    if (area->at_end) area->at_end(app);
  }
}

}  // namespace qv
