// Fuzz target for the DOCX package validator and the image header reader:
// any bytes, as a package (through base64) and as a picture, must be
// accepted or refused without a crash, and what is accepted must hold the
// rules it was accepted under.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/documents/docx_package.h"
#include "commands/documents/local_image.h"
#include "errors/app_error.h"
#include "text/base64.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto header = qv::documents::read_image_header(bytes)) {
    require(header->mime_type == "image/png" || header->mime_type == "image/jpeg");
  }
  try {
    const std::string decoded = qv::documents::validate_docx_package(qv::text::base64_encode(bytes));
    require(decoded == bytes);
  } catch (const qv::AppError& refused) {
    require(refused.kind == qv::AppErrorKind::Validation);
  }
  (void)qv::documents::is_enclosed_entry_name(bytes);
  return 0;
}
