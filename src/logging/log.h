// Structured log records: a message, named fields and the emitting module as
// target. A record reads "message name=value name=value". Records at the
// configured level and above go to a console stream and to one log file in the
// log folder that never grows past its size limit.
//
// Never pass a secret (password, token, key, secret-bearing URL) as a field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Targets are module paths of the application library.
inline constexpr std::string_view kLib = "tervanel_osmeki_lib";
inline constexpr std::string_view kErrors = "tervanel_osmeki_lib::errors";
inline constexpr std::string_view kStorage = "tervanel_osmeki_lib::storage";
inline constexpr std::string_view kState = "tervanel_osmeki_lib::state";
inline constexpr std::string_view kPerformance = "quorvalent::performance";
inline constexpr std::string_view kRuntime = "tervanel_osmeki_lib::runtime";
inline constexpr std::string_view kCredentials = "tervanel_osmeki_lib::credentials";
inline constexpr std::string_view kContext = "tervanel_osmeki_lib::context";
inline constexpr std::string_view kDevtools = "tervanel_osmeki_lib::devtools";
inline constexpr std::string_view kHost = "tervanel_osmeki_lib::host";
inline constexpr std::string_view kTray = "tervanel_osmeki_lib::tray";
inline constexpr std::string_view kSingleInstance = "tervanel_osmeki_lib::single_instance";
inline constexpr std::string_view kKeybindings = "tervanel_osmeki_lib::keybindings";
inline constexpr std::string_view kLocalFiles = "tervanel_osmeki_lib::local_files";
inline constexpr std::string_view kTerminals = "tervanel_osmeki_lib::terminals";
inline constexpr std::string_view kSshSession = "tervanel_osmeki_lib::ssh::session";
inline constexpr std::string_view kSshForward = "tervanel_osmeki_lib::ssh::forward";
inline constexpr std::string_view kSftp = "tervanel_osmeki_lib::sftp";
inline constexpr std::string_view kRemoteFiles = "tervanel_osmeki_lib::remote_files";
inline constexpr std::string_view kWorkspaceTrust = "tervanel_osmeki_lib::workspace_trust";
inline constexpr std::string_view kWorkspaceSearch = "tervanel_osmeki_lib::workspace_search";
inline constexpr std::string_view kDatabase = "tervanel_osmeki_lib::database";
inline constexpr std::string_view kProfileCommands = "tervanel_osmeki_lib::commands::profiles";
inline constexpr std::string_view kWorkspaceSearchCommands = "tervanel_osmeki_lib::commands::workspace_search";
inline constexpr std::string_view kS3 = "tervanel_osmeki_lib::s3";

struct Field {
  template <class T>
  Field(std::string_view name, const T& value) : name(name), value(render(value)) {}

  std::string_view name;
  std::string value;

 private:
  template <class T>
  static std::string render(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return value.string();
    } else {
      return fmt::format("{}", value);
    }
  }
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // "message name=value ..." exactly as the record's text is written.
  std::string text() const;
  const std::string* field(std::string_view name) const;
};

enum class Console { None, Stdout, Stderr };

struct Config {
  Level level = Level::Info;
  Console console = Console::Stderr;
  std::filesystem::path log_dir;  // empty: no file
  std::string file_name = "Quorvalent.log";
  std::uintmax_t max_file_bytes = 40000;
};

void configure(const Config& config);
bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// Collects every record emitted while it lives, whatever the configured level;
// used by tests to check what was logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;
  void clear();
};

}  // namespace qv::log
