// "Abrir com Quorvalent" for folders and the workbench's file types: an XDG
// desktop entry of the current user that starts the running executable with
// the chosen path and lists the file types as its MIME associations, so file
// managers offer it in their "open with" lists.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kDesktopEntryFileName = "com.quorvalent.app.desktop";

inline constexpr std::array<std::string_view, 65> kExplorerFileExtensions = {
    "js",   "jsx",  "mjs",  "cjs",  "ts",  "tsx",      "json", "html", "htm",  "css",  "scss", "less",  "md",
    "markdown", "py", "rb", "php",  "go",  "rs",       "java", "kt",   "c",    "h",    "cpp",  "cc",    "hpp",
    "cs",   "sh",   "bash", "zsh",  "sql", "yaml",     "yml",  "toml", "ini",  "conf", "env",  "xml",   "graphql",
    "vue",  "lua",  "swift", "ps1", "bat", "txt",      "log",  "png",  "jpg",  "jpeg", "jfif", "gif",   "webp",
    "bmp",  "svg",  "ico",  "avif", "pdf", "zip",      "xlsx", "xls",  "xlsb", "xlsm", "ods",  "csv",   "tsv"};

// The MIME type a file manager gives files of `extension`.
std::string_view mime_type_for_extension(std::string_view extension);

// The entry's folder: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications. Throws the internal AppError without HOME.
std::filesystem::path desktop_applications_dir();

// The entry's text for `executable`. Throws the internal AppError for a path
// that is not Unicode text or holds a control character.
std::string desktop_entry_text(std::string_view executable);

// Each takes the applications folder; the commands use the user's own.
void register_explorer_integration(const std::filesystem::path& applications_dir, std::string_view executable);
void unregister_explorer_integration(const std::filesystem::path& applications_dir);
// True only for an entry that holds the folder type, plain text and a command.
bool is_explorer_integration_registered(const std::filesystem::path& applications_dir);
// Completes an entry written partially by an older version; writes nothing
// when there is none.
void complete_partial_desktop_entry(const std::filesystem::path& applications_dir, std::string_view executable);

// The same on the user's folder with the running executable.
void register_explorer_integration();
void unregister_explorer_integration();
bool is_explorer_integration_registered();
void complete_partial_desktop_entry();

}  // namespace qv
