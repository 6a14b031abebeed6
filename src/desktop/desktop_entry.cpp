#include "desktop/desktop_entry.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "desktop/executable.h"
#include "errors/error_mapping.h"
#include "platform/paths.h"
#include "storage/json_store.h"
#include "text/utf8.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderType = "inode/directory";
constexpr std::string_view kPlainTextType = "text/plain";

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr ExtensionType kTypes[] = {
    {"js", "application/javascript"},
    {"jsx", "text/jsx"},
    {"mjs", "application/javascript"},
    {"cjs", "application/javascript"},
    {"ts", "text/x-typescript"},
    {"tsx", "text/x-typescript"},
    {"json", "application/json"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"scss", "text/x-scss"},
    {"less", "text/x-less"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"py", "text/x-python"},
    {"rb", "application/x-ruby"},
    {"php", "application/x-php"},
    {"go", "text/x-go"},
    {"rs", "text/rust"},
    {"java", "text/x-java"},
    {"kt", "text/x-kotlin"},
    {"c", "text/x-csrc"},
    {"h", "text/x-chdr"},
    {"cpp", "text/x-c++src"},
    {"cc", "text/x-c++src"},
    {"hpp", "text/x-c++hdr"},
    {"cs", "text/x-csharp"},
    {"sh", "application/x-shellscript"},
    {"bash", "application/x-shellscript"},
    {"zsh", "application/x-shellscript"},
    {"sql", "application/sql"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"toml", "application/toml"},
    {"ini", "text/plain"},
    {"conf", "text/plain"},
    {"env", "text/plain"},
    {"xml", "application/xml"},
    {"graphql", "application/graphql"},
    {"vue", "text/x-vue"},
    {"lua", "text/x-lua"},
    {"swift", "text/x-swift"},
    {"ps1", "application/x-powershell"},
    {"bat", "application/x-bat"},
    {"txt", "text/plain"},
    {"log", "text/x-log"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"avif", "image/avif"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsb", "application/vnd.ms-excel.sheet.binary.macroEnabled.12"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
};

// The MimeType list: the folder type first, then each file type once, in the
// order of the extensions.
std::string mime_type_list() {
  std::vector<std::string_view> types{kFolderType};
  std::set<std::string_view> seen;
  for (std::string_view extension : kExplorerFileExtensions) {
    const std::string_view type = mime_type_for_extension(extension);
    if (seen.insert(type).second) types.push_back(type);
  }
  return fmt::format("{};", fmt::join(types, ";"));
}

// One argument of an Exec line: quoted, with the characters that stay special
// inside quotes escaped, "%" doubled, and then the backslashes of the whole
// value doubled as the entry format's string rules ask.
std::string exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// None when the file cannot be read whole; the stream library reports some
// read errors (a folder in the file's place) by throwing.
std::optional<std::string> read_whole(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string executable_text() {
  const fs::path executable = current_executable();
  return executable.string();
}

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  for (const ExtensionType& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return kPlainTextType;
}

fs::path desktop_applications_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return fs::path(data_home) / "applications";
  const auto home = platform::home_dir();
  if (!home) throw internal_error("não foi possível localizar a pasta pessoal do usuário");
  return *home / ".local" / "share" / "applications";
}

std::string desktop_entry_text(std::string_view executable) {
  if (!text::is_valid_utf8(executable)) throw internal_error("caminho do executável contém caracteres inválidos");
  for (const unsigned char c : executable) {
    if (c < 0x20 || c == 0x7f) throw internal_error("caminho do executável contém caracteres inválidos");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Quorvalent\n"
      "Comment=Abrir com Quorvalent\n"
      "Exec={} %f\n"
      "Terminal=false\n"
      "Categories=Development;\n"
      "MimeType={}\n"
      // The class the application's windows carry, so the desktop shows them
      // as this application's.
      "StartupWMClass={}\n",
      exec_argument(executable), mime_type_list(), platform::kAppIdentifier);
}

void register_explorer_integration(const fs::path& applications_dir, std::string_view executable) {
  const std::string entry = desktop_entry_text(executable);
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) throw internal_error(io_error_from_code(ec).text);
  try {
    write_file_atomically(applications_dir / kDesktopEntryFileName, entry, false);
  } catch (const AppError&) {
    throw internal_error("não foi possível gravar a entrada do menu de aplicativos");
  }
}

void unregister_explorer_integration(const fs::path& applications_dir) {
  const fs::path entry = applications_dir / kDesktopEntryFileName;
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) throw internal_error(io_error_from_errno(errno).text);
}

bool is_explorer_integration_registered(const fs::path& applications_dir) {
  const auto entry = read_whole(applications_dir / kDesktopEntryFileName);
  if (!entry) return false;
  bool has_exec = false;
  bool has_folder = false;
  bool has_text = false;
  std::size_t start = 0;
  while (start < entry->size()) {
    std::size_t end = entry->find('\n', start);
    if (end == std::string::npos) end = entry->size();
    const std::string_view line(entry->data() + start, end - start);
    start = end + 1;
    if (line.starts_with("Exec=") && line.size() > 5) has_exec = true;
    if (!line.starts_with("MimeType=")) continue;
    std::string_view types = line.substr(9);
    while (!types.empty()) {
      const std::size_t semicolon = types.find(';');
      const std::string_view type = types.substr(0, semicolon);
      has_folder = has_folder || type == kFolderType;
      has_text = has_text || type == kPlainTextType;
      if (semicolon == std::string_view::npos) break;
      types.remove_prefix(semicolon + 1);
    }
  }
  return has_exec && has_folder && has_text;
}

void complete_partial_desktop_entry(const fs::path& applications_dir, std::string_view executable) {
  std::error_code ec;
  if (!fs::exists(applications_dir / kDesktopEntryFileName, ec)) return;
  if (is_explorer_integration_registered(applications_dir)) return;
  register_explorer_integration(applications_dir, executable);
}

void register_explorer_integration() { register_explorer_integration(desktop_applications_dir(), executable_text()); }

void unregister_explorer_integration() { unregister_explorer_integration(desktop_applications_dir()); }

bool is_explorer_integration_registered() {
  try {
    return is_explorer_integration_registered(desktop_applications_dir());
  } catch (const AppError&) {
    return false;
  }
}

void complete_partial_desktop_entry() {
  const fs::path applications_dir = desktop_applications_dir();
  std::error_code ec;
  if (!fs::exists(applications_dir / kDesktopEntryFileName, ec)) return;
  complete_partial_desktop_entry(applications_dir, executable_text());
}

}  // namespace qv
