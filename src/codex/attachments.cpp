#include "codex/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "codex/codex_manager.h"
#include "codex/path_names.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "runtime/own_folder.h"
#include "runtime/unique_fd.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

// The answer of codex_prepare_attachment; never read back.
template <>
struct qv::json::Codec<qv::CodexAttachmentInfo> : qv::json::Record<qv::CodexAttachmentInfo> {
  using T = qv::CodexAttachmentInfo;
  static constexpr std::string_view name = "CodexAttachmentInfo";
  static constexpr auto fields =
      std::tuple{Field{"path", &T::path}, Field{"name", &T::name}, Field{"mime", &T::mime}, Field{"size", &T::size}};
};

namespace qv {
namespace {

constexpr std::string_view kAttachmentFolder = "codex-attachments";
constexpr std::string_view kContextSuffix = ".quorvalent-context.txt";
constexpr std::size_t kStemLimit = 64;
constexpr std::size_t kExtensionLimit = 12;
constexpr std::size_t kCopyChunk = 1 << 20;

bool stem_character(char32_t c) {
  if (c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string filtered_stem(std::string_view stem) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < stem.size() && kept < kStemLimit;) {
    const auto lead = static_cast<unsigned char>(stem[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(stem[i + k]) & 0x3F);
    if (stem_character(value)) {
      out.append(stem.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string filtered_extension(std::string_view extension) {
  std::string out;
  for (const char c : extension) {
    if (out.size() >= kExtensionLimit) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

bool has_extension(std::string_view name) {
  const auto component = path_last_component(name);
  return component && name_extension(*component).has_value();
}

std::string mime_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "text/plain") return "txt";
  if (mime == "application/pdf") return "pdf";
  if (mime == "application/json") return "json";
  return "bin";
}

std::string staged_name(const std::string& stem, std::string_view tail) {
  return stem + "-" + text::new_uuid_v4() + std::string(tail);
}

// Writes the bytes into a new file that must not exist yet; on any failure
// the file is removed again, so no partial file stays.
void write_new_file(const std::filesystem::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw app_error_from_io(io_error_from_errno(errno));
  if (const int error_number = write_all_fd(fd.get(), bytes); error_number != 0) {
    ::unlink(target.c_str());
    throw app_error_from_io(io_error_from_errno(error_number));
  }
  if (::close(fd.release()) != 0) {
    const int error_number = errno;
    ::unlink(target.c_str());
    throw app_error_from_io(io_error_from_errno(error_number));
  }
}

// Copies the source into a new file; a copy that fails midway removes what
// was written.
void copy_to_new_file(const std::string& source, const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw app_error_from_io(io_error_from_errno(errno));
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) throw app_error_from_io(io_error_from_errno(errno));
  const auto fail = [&](int error_number) {
    out.reset();
    ::unlink(target.c_str());
    throw app_error_from_io(io_error_from_errno(error_number));
  };
  std::string buffer(kCopyChunk, '\0');
  while (true) {
    const ssize_t got = read_retrying(in.get(), buffer.data(), buffer.size());
    if (got < 0) fail(errno);
    if (got == 0) break;
    if (const int error_number =
            write_all_fd(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        error_number != 0) {
      fail(error_number);
    }
  }
  if (::close(out.release()) != 0) {
    const int error_number = errno;
    ::unlink(target.c_str());
    throw app_error_from_io(io_error_from_errno(error_number));
  }
}

// Whether the path's leading components are the folder's, as written. A path
// that names "." or ".." is never taken as inside: it may lead anywhere.
bool lexically_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return platform::local_path_is_inside(path, folder);
}

const std::map<std::string, std::string>& system_mime_types() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> types;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type;
      words >> type;
      for (std::string extension; words >> extension;) {
        types.emplace(text::ascii_lower(extension), type);
      }
    }
    return types;
  }();
  return table;
}

}  // namespace

Json codex_attachment_info_json(const CodexAttachmentInfo& info) { return json::encode(info); }

std::filesystem::path codex_attachment_dir() {
  const auto cache = platform::cache_dir();
  if (!cache) throw AppError(AppErrorKind::Internal, "Não foi possível preparar o anexo.");
  // The user's files go only into a cache folder of the user's own.
  if (const OwnFolder own = prepare_own_folder(*cache); !own) {
    log::error(kCodexLogTarget, "pasta de cache recusada", {{"error", own.failure}});
    throw AppError(AppErrorKind::Internal, "Não foi possível preparar o anexo.");
  }
  const std::filesystem::path folder = *cache / kAttachmentFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw app_error_from_io(error);
  return folder;
}

std::pair<std::string, std::string> split_attachment_name(std::string_view name) {
  const auto component = path_last_component(name);
  if (!component || !text::is_valid_utf8(*component)) return {"arquivo", "bin"};
  const auto extension = name_extension(*component);
  const std::string_view stem_text =
      extension ? component->substr(0, component->size() - extension->size() - 1) : *component;
  std::string stem = filtered_stem(stem_text);
  if (stem.empty()) stem = "arquivo";
  std::string filtered = extension ? filtered_extension(*extension) : std::string();
  if (filtered.empty()) filtered = "bin";
  return {std::move(stem), std::move(filtered)};
}

std::string codex_mime_for_extension(std::string_view extension) {
  const auto& table = system_mime_types();
  const auto found = table.find(text::ascii_lower(extension));
  return found == table.end() ? "application/octet-stream" : found->second;
}

std::string stage_codex_image(std::string_view name, std::string_view mime, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > kCodexAttachmentLimit) throw validation_error("O arquivo deve ter no máximo 100 MB.");
  auto [stem, extension] = split_attachment_name(name);
  if (!has_extension(name)) extension = mime_extension(mime);
  const std::filesystem::path folder = codex_attachment_dir();
  const std::filesystem::path target = folder / staged_name(stem, "." + extension);
  write_new_file(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return text::utf8_lossy(target.string());
}

CodexAttachmentInfo prepare_codex_attachment(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw validation_error("O arquivo selecionado não está mais disponível.");
  const std::filesystem::path folder = codex_attachment_dir();
  const auto component = path_last_component(path);
  const bool named = component && text::is_valid_utf8(*component);
  if (S_ISDIR(info.st_mode)) {
    const std::string stem = split_attachment_name(path).first;
    const std::string context = "CONTEXTO EXPLÍCITO DO QUORVALENT\nTipo: pasta\nAmbiente: local\nCaminho: " + path +
                                "\nUse somente as ferramentas do workspace ativo para inspecionar este caminho quando "
                                "necessário.";
    const std::filesystem::path target = folder / staged_name(stem, kContextSuffix);
    write_new_file(target, context);
    return {text::utf8_lossy(target.string()), named ? std::string(*component) : "pasta", "text/plain", context.size()};
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kCodexAttachmentLimit) {
    throw validation_error("Cada arquivo anexado deve ter no máximo 100 MB.");
  }
  std::filesystem::path staged = path;
  if (!lexically_inside(std::filesystem::path(path), folder)) {
    const auto [stem, extension] = split_attachment_name(path);
    staged = folder / staged_name(stem, "." + extension);
    copy_to_new_file(path, staged);
  }
  const std::string staged_text = text::utf8_lossy(staged.string());
  const auto staged_component = path_last_component(staged_text);
  const auto staged_extension = staged_component ? name_extension(*staged_component) : std::nullopt;
  const std::string mime = staged_extension && !staged_extension->empty() ? codex_mime_for_extension(*staged_extension)
                                                                          : std::string("application/octet-stream");
  return {staged_text, named ? std::string(*component) : "arquivo", mime, static_cast<std::uint64_t>(info.st_size)};
}

std::string read_codex_staged_text(const std::string& path) {
  const std::filesystem::path folder = codex_attachment_dir();
  std::error_code error;
  const std::filesystem::path canonical_folder = std::filesystem::canonical(folder, error);
  if (error) throw validation_error("A pasta temporária do Codex não está disponível.");
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) throw validation_error("O buffer temporário do Codex não está disponível.");
  if (!platform::local_path_is_inside(canonical, canonical_folder)) {
    throw validation_error("Somente buffers temporários criados pelo Quorvalent podem ser relidos.");
  }
  struct stat info {};
  if (::lstat(canonical.c_str(), &info) != 0) {
    throw validation_error("O buffer temporário do Codex não está disponível.");
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kCodexStagedTextLimit) {
    throw validation_error("O buffer temporário do Codex deve ser um arquivo de até 10 MB.");
  }
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string bytes;
  // Read at most one byte past the limit: a file that grew meanwhile is not
  // taken in whole.
  if (!fd || read_whole_fd(fd.get(), bytes, kCodexStagedTextLimit + 1) != 0 || bytes.size() > kCodexStagedTextLimit ||
      !text::is_valid_utf8(bytes)) {
    throw validation_error("O buffer temporário do Codex não contém texto válido.");
  }
  return bytes;
}

}  // namespace qv
