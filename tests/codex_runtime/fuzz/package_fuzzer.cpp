// Fuzz target for the unpacking of a runtime package: any bytes taken as the
// package file either unpack or are refused with an AppError, and whatever
// is written stays inside the target folder with only 0755 or 0644 files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "codex/runtime_update/installation.h"
#include "errors/app_error.h"

namespace {

namespace fs = std::filesystem;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  std::string folder_template = (fs::temp_directory_path() / "qv-package-fuzz-XXXXXX").string();
  require(::mkdtemp(folder_template.data()) != nullptr);
  const fs::path base(folder_template);
  const fs::path target = base / "target";
  fs::create_directory(target);
  try {
    qv::unpack_codex_package(archive, target, "0.160.0");
    require(qv::check_codex_installation_layout(target, "0.160.0"));
  } catch (const qv::AppError&) {
  }
  // Nothing beside the target; inside it only plain files and folders.
  std::size_t beside = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base)) ++beside;
  require(beside == 1);
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    const auto status = entry.symlink_status();
    require(fs::is_regular_file(status) || fs::is_directory(status));
    if (fs::is_regular_file(status)) {
      struct stat info {};
      require(::lstat(entry.path().c_str(), &info) == 0);
      require((info.st_mode & 07777) == 0755 || (info.st_mode & 07777) == 0644);
    }
  }
  fs::remove_all(base);
  return 0;
}
