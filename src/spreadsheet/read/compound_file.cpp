#include "spreadsheet/read/compound_file.h"

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>

#include <memory>

#include "platform/lazy_library.h"
#include "spreadsheet/model/workbook_source.h"
#include "text/bulk_memory.h"

// Only the library object is defined: the functions are called through it,
// not defined under their own names, since GLib's functions would then stand
// in for the real ones of every other GLib user in the process.
#define QV_LIBGSF_FUNCTIONS(X)                                                                     \
  X(GsfInput*, gsf_input_memory_new, (guint8 const* buf, gsf_off_t length, gboolean needs_free),   \
    (buf, length, needs_free))                                                                     \
  X(GsfInfile*, gsf_infile_msole_new, (GsfInput * source, GError * *err), (source, err))           \
  X(GsfInput*, gsf_infile_child_by_name, (GsfInfile * infile, char const* name), (infile, name))   \
  X(gsf_off_t, gsf_input_size, (GsfInput * input), (input))                                        \
  X(guint8 const*, gsf_input_read, (GsfInput * input, size_t num_bytes, guint8 * optional_buffer), \
    (input, num_bytes, optional_buffer))                                                           \
  X(void, g_object_unref, (gpointer object), (object))                                             \
  X(void, g_error_free, (GError * error), (error))

QV_LAZY_LIBRARY(libgsf, "libgsf-1.so.114", QV_LIBGSF_FUNCTIONS)

namespace qv::spreadsheet {
namespace {

#define QV_GSF(name) libgsf.function<decltype(name)>(name##_index)

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::size_t kChunk = 64 * 1024;

struct Unref {
  void operator()(void* object) const {
    if (object) QV_GSF(g_object_unref)(object);
  }
};
template <typename T>
using GsfPtr = std::unique_ptr<T, Unref>;

}  // namespace

bool is_compound_file(std::string_view content) { return content.substr(0, kSignature.size()) == kSignature; }

std::optional<std::string> read_compound_stream(std::string_view content, std::initializer_list<const char*> names) {
  try {
    libgsf.load();
  } catch (const platform::LibraryUnavailable& failure) {
    throw WorkbookReadError(fmt::format("libgsf indisponível ({})", failure.what()));
  }
  GsfPtr<GsfInput> input(QV_GSF(gsf_input_memory_new)(reinterpret_cast<const guint8*>(content.data()),
                                                      static_cast<gsf_off_t>(content.size()), FALSE));
  if (!input) throw WorkbookReadError("arquivo composto ilegível");
  GError* error = nullptr;
  GsfPtr<GsfInfile> infile(QV_GSF(gsf_infile_msole_new)(input.get(), &error));
  if (!infile) {
    const std::string why = error && error->message ? error->message : "estrutura inválida";
    if (error) QV_GSF(g_error_free)(error);
    throw WorkbookReadError(fmt::format("arquivo composto danificado ({})", why));
  }
  if (error) QV_GSF(g_error_free)(error);
  for (const char* name : names) {
    GsfPtr<GsfInput> stream(QV_GSF(gsf_infile_child_by_name)(infile.get(), name));
    if (!stream) continue;
    const gsf_off_t size = QV_GSF(gsf_input_size)(stream.get());
    // A stream's sectors all lie in the file, each read once: a declared
    // size beyond the file's is a damaged directory, not data.
    if (size < 0 || static_cast<std::uint64_t>(size) > content.size()) {
      throw WorkbookReadError(fmt::format("o fluxo {} declara um tamanho impossível", name));
    }
    // Appended from libgsf's own buffer: the stream is copied once, and
    // the result is not first filled with zeros that are then overwritten.
    std::string out;
    text::reserve_bulk(out, static_cast<std::size_t>(size));
    while (out.size() < static_cast<std::size_t>(size)) {
      const std::size_t step = std::min(kChunk, static_cast<std::size_t>(size) - out.size());
      const guint8* piece = QV_GSF(gsf_input_read)(stream.get(), step, nullptr);
      if (!piece) throw WorkbookReadError(fmt::format("o fluxo {} está danificado", name));
      out.append(reinterpret_cast<const char*>(piece), step);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace qv::spreadsheet
