#include "profiles/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kNotRegularFile = "O caminho selecionado não é um arquivo comum.";

[[noreturn]] void fail_io(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

AppError import_too_large(std::uint64_t size) {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::FileTooLarge,
                    fmt::format("O arquivo tem {} e ultrapassa o limite de {} para importação.",
                                format_byte_size(size), format_byte_size(kMaxImportFileBytes))),
      "Verifique se o arquivo selecionado é uma exportação de perfis.");
}

}  // namespace

std::string read_import_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer cannot hang; the
  // kind and size are checked on the open file before anything is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail_io(errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail_io(errno);
  if (!S_ISREG(info.st_mode)) throw validation_error(kNotRegularFile);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImportFileBytes) {
    throw import_too_large(static_cast<std::uint64_t>(info.st_size));
  }

  std::string text;
  const int error = read_whole_fd(fd.get(), text, kMaxImportFileBytes, static_cast<std::size_t>(info.st_size));
  // The file may grow while it is read.
  if (error == EFBIG) throw import_too_large(text.size());
  if (error != 0) fail_io(error);
  if (!text::is_valid_utf8(text)) {
    throw app_error_from_io(io_error(IoErrorKind::Other, "stream did not contain valid UTF-8"));
  }
  return text;
}

void write_export_file(const std::string& path, const std::string& contents) {
  replace_file_contents(path, contents, [](const std::filesystem::path&) { return validation_error(kNotRegularFile); });
}

}  // namespace qv
