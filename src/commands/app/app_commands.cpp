#include "commands/app/app_commands.h"

#include <unistd.h>

#include <cerrno>

#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "shell/app.h"
#include "text/utf8.h"

namespace qv {
namespace {

struct AppRuntimeInfo {
  std::string version;
  std::string mode;
  std::string architecture;
  std::string executable_path;
};

constexpr std::string_view kBuildMode =
#ifdef NDEBUG
    "release";
#else
    "debug";
#endif

constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

std::string executable_path() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) throw internal_error(io_error_from_errno(errno).text);
  buffer.resize(static_cast<std::size_t>(length));
  return text::utf8_lossy(buffer);
}

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::AppRuntimeInfo> : qv::json::Record<qv::AppRuntimeInfo> {
  static constexpr std::string_view name = "AppRuntimeInfo";
  static constexpr auto fields = std::tuple{
      Field{"version", &AppRuntimeInfo::version},
      Field{"mode", &AppRuntimeInfo::mode},
      Field{"architecture", &AppRuntimeInfo::architecture},
      Field{"executablePath", &AppRuntimeInfo::executable_path},
  };
};

namespace qv {

void register_app_commands(CommandTable& table) {
  table.add("app_runtime_info", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    return json::encode(AppRuntimeInfo{QV_VERSION, std::string(kBuildMode), std::string(kArchitecture),
                                       executable_path()});
  });

  table.add("write_system_clipboard_text", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) {
              const auto text = args.get<std::string>("text");
              if (const auto failure = context.host().write_clipboard_text(text)) {
                log::warn(log::kLib, "não foi possível atualizar o clipboard nativo", {{"error", *failure}});
                throw new_app_error(AppErrorKind::Internal,
                                    "Não foi possível copiar para a área de transferência do Windows.");
              }
              return Json(nullptr);
            });

  table.add("window_bootstrap", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    const auto found = find_window_context(context.registry(), context.window_label());
    if (!found) {
      throw app_error_with_suggestion(not_found_error("contexto de inicialização da janela"),
                                      "Feche esta janela e abra o workspace novamente.");
    }
    return json::encode(*found);
  });
}

}  // namespace qv
