// Fuzz target for what the shell route reads back from the server: any
// bytes taken as a folder's listing, a facts line or a read's output give
// a result of the shape they claim or none, never a crash. A listing keeps a
// type among those find names; a read's bytes lie inside the output, between
// its two facts lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "place/ssh_root_output.h"

// A broken promise ends the run where it was found.
#define QV_PROMISED(what) \
  if (!(what)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  // A listing whole, or cut short at any byte (whose last name that did not
  // come whole is left out).
  const auto whole = qv::parse_root_shell_listing(out);
  const auto cut = qv::parse_root_shell_listing(out, true);
  for (const auto* listing : {&whole, &cut}) {
    if (!*listing) continue;
    for (const qv::SftpName& name : **listing) {
      QV_PROMISED(name.attributes.permissions.has_value());
      const std::uint32_t type = *name.attributes.permissions & 0170000;
      QV_PROMISED(type == 0100000 || type == 0040000 || type == 0120000 || type == 0010000 || type == 0140000 ||
              type == 0020000 || type == 0060000);
      QV_PROMISED(name.filename.find('\0') == std::string_view::npos);
    }
  }
  if (whole) QV_PROMISED(cut && cut->size() == whole->size());
  for (std::size_t skip : {0u, 1u}) {
    if (const auto facts = qv::parse_root_shell_facts(out, skip)) {
      QV_PROMISED(out.find('\n') == std::string_view::npos);
      QV_PROMISED(facts->attributes.size && facts->attributes.mtime && facts->attributes.permissions);
    }
  }
  if (const auto read = qv::split_root_shell_read(out)) {
    QV_PROMISED(read->bytes.data() > out.data() && read->bytes.data() + read->bytes.size() < out.data() + out.size());
    QV_PROMISED(out[static_cast<std::size_t>(read->bytes.data() - out.data()) - 1] == '\n');
    QV_PROMISED(out.ends_with('\n'));
  }
  return 0;
}
