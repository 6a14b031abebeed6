#include "debug_adapter/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "place/handle.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "task_runner/workspace_files.h"
#include "text/unicode.h"

template <>
struct qv::json::Codec<qv::LaunchConfigurationFile> : qv::json::Record<qv::LaunchConfigurationFile> {
  using T = qv::LaunchConfigurationFile;
  static constexpr std::string_view name = "LaunchConfigurationFile";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"name", &T::name},
                                            Field{"adapterId", &T::adapter_id},
                                            Field{"request", &T::request, kDefaulted},
                                            Field{"program", &T::program},
                                            Field{"arguments", &T::arguments, kDefaulted},
                                            Field{"cwd", &T::cwd, kDefaulted},
                                            Field{"stopOnEntry", &T::stop_on_entry, kDefaulted}};
};

template <>
struct qv::json::Codec<qv::LaunchConfigFile> : qv::json::Record<qv::LaunchConfigFile> {
  using T = qv::LaunchConfigFile;
  static constexpr std::string_view name = "LaunchConfigFile";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields =
      std::tuple{Field{"schemaVersion", &T::schema_version}, Field{"configurations", &T::configurations}};
};

// The entries of the catalogue answer; never read back.
template <>
struct qv::json::Codec<qv::DebugAdapterDefinition> : qv::json::Record<qv::DebugAdapterDefinition> {
  using T = qv::DebugAdapterDefinition;
  static constexpr std::string_view name = "DebugAdapterDefinition";
  static constexpr auto fields = std::tuple{Field{"id", &T::id}, Field{"name", &T::name},
                                            Field{"languages", &T::languages}, Field{"executable", &T::executable}};
};

namespace qv {
namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 8192;
constexpr std::size_t kMaxRelativePathBytes = 2048;
constexpr std::size_t kMaxCheckedPathBytes = 4096;

bool has_line_breaks_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string with_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string resolve_local_program(const std::string& root, const std::string& program) {
  const std::string joined = root + "/" + with_slashes(program);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (!real) throw validation_error(std::string("O programa de debug não existe: ") + std::strerror(errno));
  const std::string canonical(real.get());
  struct stat info {};
  if (!absolute_path_is_within(root, canonical) || ::lstat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw permission_denied_error(canonical);
  }
  return canonical;
}

std::string resolve_remote_program(const std::string& root, const std::string& program, SshSessionRegistry* sessions,
                                   const std::string& session_id) {
  const std::string candidate = normalize_workspace_path(root, program);
  if (!sessions) throw not_found_error("sessão");
  const std::shared_ptr<SftpClient> client = session_sftp_client(*sessions, session_id);
  std::string real;
  try {
    real = client->realpath(candidate);
  } catch (const std::exception&) {
    throw validation_error("O programa remoto de debug não existe.");
  }
  // The resolved path is the one named: it is what lies outside.
  if (!absolute_path_is_within(root, real)) throw permission_denied_error(real);
  SftpAttributes attributes;
  try {
    attributes = client->stat(real);
  } catch (const std::exception&) {
    throw validation_error("O programa remoto de debug não existe.");
  }
  if (attributes.permissions && (*attributes.permissions & 0040000) != 0) {
    throw validation_error("O programa remoto de debug não pode ser uma pasta.");
  }
  return real;
}

}  // namespace

std::vector<DebugAdapterDefinition> debug_adapter_catalog() {
  return {
      DebugAdapterDefinition{"codelldb", "CodeLLDB", {"rust", "c", "cpp", "swift"}, "codelldb"},
      DebugAdapterDefinition{"debugpy", "debugpy", {"python"}, "python"},
  };
}

std::optional<DebugAdapterDefinition> find_debug_adapter(std::string_view id) {
  for (DebugAdapterDefinition& adapter : debug_adapter_catalog()) {
    if (adapter.id == id) return std::move(adapter);
  }
  return std::nullopt;
}

Json debug_catalog_json() { return json::encode(debug_adapter_catalog()); }

std::vector<std::string> debug_adapter_arguments(const DebugAdapterDefinition& adapter) {
  if (adapter.id == "debugpy") return {"-m", "debugpy.adapter"};
  return {};
}

LaunchConfigFile parse_launch_config_file(std::string_view text) { return json::decode_text<LaunchConfigFile>(text); }

void validate_debug_relative_path(std::string_view path, std::string_view label) {
  const std::string copy = with_slashes(path);
  const bool bad = copy.size() > kMaxRelativePathBytes || text::trim_white_space(copy).empty() || copy.front() == '/' ||
                   (copy.size() > 1 && copy[1] == ':') || has_line_breaks_or_nul(copy) || [&] {
                     std::size_t start = 0;
                     for (;;) {
                       const std::size_t slash = copy.find('/', start);
                       if (std::string_view(copy).substr(start, slash - start) == "..") return true;
                       if (slash == std::string::npos) return false;
                       start = slash + 1;
                     }
                   }();
  if (bad) throw validation_error("O " + std::string(label) + " de debug deve ser relativo e permanecer no workspace.");
}

void validate_launch_configuration(const LaunchConfigurationFile& configuration) {
  if (!valid_id(configuration.id)) throw validation_error("Uma configuração de debug possui id inválido.");
  if (text::trim_white_space(configuration.name).empty() || configuration.name.size() > kMaxNameBytes) {
    throw validation_error("Uma configuração de debug possui nome inválido.");
  }
  if (configuration.request != "launch") {
    throw validation_error("Somente configurações DAP do tipo launch são suportadas.");
  }
  validate_debug_relative_path(configuration.program, "programa");
  validate_debug_relative_path(configuration.cwd, "cwd");
  const bool bad_arguments =
      configuration.arguments.size() > kMaxArguments ||
      std::any_of(configuration.arguments.begin(), configuration.arguments.end(), [](const std::string& argument) {
        return argument.size() > kMaxArgumentBytes || has_line_breaks_or_nul(argument);
      });
  if (bad_arguments) throw validation_error("Os argumentos da configuração de debug excedem os limites.");
}

bool path_is_inside_root(std::string_view root, std::string_view path) {
  if (path.empty() || path.size() > kMaxCheckedPathBytes || has_line_breaks_or_nul(path)) return false;
  return absolute_path_is_within(root, path);
}

void check_path_inside_root(std::string_view root, std::string_view path) {
  if (!path_is_inside_root(root, path)) throw permission_denied_error(path);
}

std::vector<ResolvedLaunchConfiguration> load_launch_configurations(PlaceHandle& place, SshSessionRegistry* sessions) {
  const std::optional<std::string> text = read_workspace_file(place, kLaunchFilePath, kMaxLaunchFileBytes);
  if (!text) return {};
  LaunchConfigFile file;
  try {
    file = parse_launch_config_file(*text);
  } catch (const json::Error& error) {
    throw validation_error(std::string(kLaunchFilePath) + " inválido: " + error.what());
  }
  if (file.schema_version != 1) {
    throw validation_error(std::string(kLaunchFilePath) + " usa schemaVersion " + std::to_string(file.schema_version) +
                           " não suportado.");
  }
  if (file.configurations.size() > kMaxLaunchConfigurations) {
    throw validation_error(std::string(kLaunchFilePath) + " excede o limite de 32 configurações.");
  }
  const std::string& root = place.lease().identity.canonical_path;
  const Place::Ssh* ssh = place.place().as_ssh();
  std::set<std::string> ids;
  std::vector<ResolvedLaunchConfiguration> resolved;
  for (LaunchConfigurationFile& configuration : file.configurations) {
    validate_launch_configuration(configuration);
    if (!ids.insert(configuration.id).second) {
      throw validation_error("O id de debug \"" + configuration.id + "\" está duplicado.");
    }
    std::optional<DebugAdapterDefinition> adapter = find_debug_adapter(configuration.adapter_id);
    if (!adapter) throw validation_error("Adapter de debug não suportado.");
    std::string cwd = resolve_task_cwd(place, sessions, configuration.cwd);
    validate_debug_relative_path(configuration.program, "programa");
    std::string program = ssh ? resolve_remote_program(root, configuration.program, sessions, ssh->connection)
                              : resolve_local_program(root, configuration.program);
    ResolvedLaunchConfiguration entry;
    entry.id = std::move(configuration.id);
    entry.name = std::move(configuration.name);
    entry.adapter_id = std::move(configuration.adapter_id);
    entry.program = std::move(configuration.program);
    entry.cwd = std::move(configuration.cwd);
    entry.stop_on_entry = configuration.stop_on_entry;
    entry.adapter = std::move(*adapter);
    entry.resolved_program = std::move(program);
    entry.resolved_cwd = std::move(cwd);
    entry.arguments = std::move(configuration.arguments);
    resolved.push_back(std::move(entry));
  }
  std::stable_sort(
      resolved.begin(), resolved.end(),
      [](const ResolvedLaunchConfiguration& a, const ResolvedLaunchConfiguration& b) { return a.name < b.name; });
  return resolved;
}

}  // namespace qv
