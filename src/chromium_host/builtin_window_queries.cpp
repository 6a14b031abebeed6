// The window group's questions the browser answers from inside the window's
// page (focus, the desktop's colour scheme, the screens), and reading the
// clipboard.
#include <stdexcept>

#include "chromium_host/builtin_commands.h"
#include "chromium_host/chromium_host.h"

namespace qv {
namespace {

// The screens in physical pixels, as the window group's callers expect a
// monitor; which one holds the window and which is primary, by index.
constexpr std::string_view kScreens = R"JS((async () => {
  const details = await window.getScreenDetails();
  const monitor = (s) => {
    const f = s.devicePixelRatio;
    const px = (v) => Math.round(v * f);
    return {
      name: s.label ? s.label : null,
      size: { width: px(s.width), height: px(s.height) },
      position: { x: px(s.left), y: px(s.top) },
      workArea: {
        position: { x: px(s.availLeft), y: px(s.availTop) },
        size: { width: px(s.availWidth), height: px(s.availHeight) },
      },
      scaleFactor: f,
    };
  };
  return {
    monitors: details.screens.map(monitor),
    current: details.screens.indexOf(details.currentScreen),
    primary: details.screens.findIndex((s) => s.isPrimary),
  };
})())JS";

Json monitor_at(const Json& screens, std::string_view index_key) {
  const Json& monitors = screens.at("monitors");
  const int index = screens.value(index_key, -1);
  if (index < 0 || static_cast<std::size_t>(index) >= monitors.size()) return nullptr;
  return monitors[static_cast<std::size_t>(index)];
}

double number_arg(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) {
    throw std::runtime_error(fmt::format("invalid args `{}`: expected a number", key));
  }
  return it->get<double>();
}

}  // namespace

Json builtin_monitor_from_point(const Json& monitors, double x, double y) {
  for (const Json& monitor : monitors) {
    const double left = monitor["position"].value("x", 0.0);
    const double top = monitor["position"].value("y", 0.0);
    const double width = monitor["size"].value("width", 0.0);
    const double height = monitor["size"].value("height", 0.0);
    if (x >= left && x < left + width && y >= top && y < top + height) return monitor;
  }
  return nullptr;
}

bool BuiltinCommands::window_query(const std::string& command, const std::string& label, const Json& args,
                                   Json& answer) {
  auto evaluate = [&](std::string_view expression) {
    auto outcome = host_.evaluate_in_window(label, expression);
    if (!outcome) throw std::runtime_error(outcome.error);
    return std::move(*outcome.result);
  };
  if (command == "start_dragging") {
    // The desktop decorates the window: its own title bar moves it.
    answer = nullptr;
  } else if (command == "is_focused") {
    answer = evaluate("document.hasFocus()").get<bool>();
  } else if (command == "theme") {
    // The browser follows the desktop's colour-scheme setting.
    answer = evaluate("matchMedia('(prefers-color-scheme: dark)').matches").get<bool>() ? "dark" : "light";
  } else if (command == "available_monitors") {
    answer = evaluate(kScreens).at("monitors");
  } else if (command == "current_monitor") {
    answer = monitor_at(evaluate(kScreens), "current");
  } else if (command == "primary_monitor") {
    answer = monitor_at(evaluate(kScreens), "primary");
  } else if (command == "monitor_from_point") {
    const double x = number_arg(args, "x");
    const double y = number_arg(args, "y");
    answer = builtin_monitor_from_point(evaluate(kScreens).at("monitors"), x, y);
  } else {
    return false;
  }
  return true;
}

Json BuiltinCommands::clipboard(const std::string& command, const std::string& caller, const Json& args,
                                bool& handled) {
  handled = true;
  if (command == "write_text") {
    const auto it = args.find("text");
    if (it == args.end() || !it->is_string()) throw std::runtime_error("invalid args `text`: expected a string");
    if (const auto failure = host_.write_clipboard_text(it->get<std::string>())) throw std::runtime_error(*failure);
    return nullptr;
  }
  if (command == "read_text") {
    std::string text;
    if (const auto failure = host_.read_clipboard_text(caller, text)) throw std::runtime_error(*failure);
    return text;
  }
  handled = false;
  return nullptr;
}

}  // namespace qv
