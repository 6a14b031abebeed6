#include "local/local_entries.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "local/fs_util.h"
#include "local/libarchive.h"
#include "platform/lazy_library.h"
#include "runtime/fd_io.h"
#include "local/local_listing.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace {

bool has_xlsx_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "xlsx"[i]) return false;
  }
  return true;
}

// The parts of a workbook with one empty sheet named Sheet1.
constexpr std::pair<std::string_view, std::string_view> kWorkbookParts[] = {
    {"[Content_Types].xml",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
     R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
     R"(<Default Extension="xml" ContentType="application/xml"/>)"
     R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
     R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
     R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
     R"(</Types>)"},
    {"_rels/.rels",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
     R"(</Relationships>)"},
    {"xl/workbook.xml",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
     R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
    {"xl/_rels/workbook.xml.rels",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
     R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
     R"(</Relationships>)"},
    {"xl/worksheets/sheet1.xml",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)"},
    {"xl/styles.xml",
     R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
     "\n"
     R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
     R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
     R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
     R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
     R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
     R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
     R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
     R"(</styleSheet>)"},
};

la_ssize_t append_to_string(struct archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string empty_spreadsheet_bytes() {
  try {
    load_libarchive();
  } catch (const platform::LibraryUnavailable& missing) {
    throw internal_error(fmt::format("Falha ao criar a planilha: {}", missing.what()));
  }
  std::string bytes;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  auto fail = [&](std::string_view what) -> AppError {
    return internal_error(fmt::format("Falha ao criar a planilha: {}: {}", what,
                                      archive_error_string(writer.get()) ? archive_error_string(writer.get()) : ""));
  };
  if (!writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open(writer.get(), &bytes, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    throw fail("abrir");
  }
  for (const auto& [name, content] : kWorkbookParts) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), std::string(name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(writer.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      throw fail(name);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw fail("fechar");

  // Read back once: every part must be there.
  try {
    const std::vector<ArchiveEntry> entries = list_archive_entries(bytes);
    if (entries.size() != std::size(kWorkbookParts)) {
      throw internal_error(fmt::format("A planilha criada não passou na validação: {} partes", entries.size()));
    }
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::Internal) throw;
    throw internal_error(fmt::format("A planilha criada não passou na validação: {}", error.message));
  }
  return bytes;
}

std::string create_local_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                              std::string_view name) {
  NewEntryTarget target = resolve_new_entry_open(registry, root, folder, name);
  const int dir = target.folder.fd.get();
  const int raw = ::openat(dir, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) throw map_local_path_io_error(errno, target.path);
  UniqueFd fd(raw);
  if (has_xlsx_extension(target.name)) {
    std::string bytes;
    try {
      bytes = empty_spreadsheet_bytes();
    } catch (...) {
      fd.reset();
      ::unlinkat(dir, target.name.c_str(), 0);
      throw;
    }
    Errno error = write_all_fd(fd.get(), bytes);
    if (!error && ::fsync(fd.get()) != 0) error = errno;
    if (error) {
      fd.reset();
      ::unlinkat(dir, target.name.c_str(), 0);
      throw map_local_path_io_error(error, target.path);
    }
  }
  return display_local_path(target.path);
}

std::string create_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                             std::string_view name) {
  NewEntryTarget target = resolve_new_entry_open(registry, root, folder, name);
  if (::mkdirat(target.folder.fd.get(), target.name.c_str(), 0777) != 0) {
    throw map_local_path_io_error(errno, target.path);
  }
  return display_local_path(target.path);
}

std::string rename_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path,
                              std::string_view new_name) {
  validate_local_file_name(new_name);
  MutationTarget source = resolve_mutation_open(registry, root, path);
  if (local_path_is_inside(source.root, source.path) && local_path_is_inside(source.path, source.root)) {
    throw validation_error("A raiz do workspace não pode ser renomeada.");
  }
  const std::string target_name(new_name);
  const fs::path target = source.parent.path / target_name;
  const int dir = source.parent.fd.get();
  struct stat existing;
  if (::fstatat(dir, target_name.c_str(), &existing, 0) == 0) {
    throw validation_error(fmt::format("\"{}\" já existe.", display_local_path(target)));
  }
  if (::renameat2(dir, source.name.c_str(), dir, target_name.c_str(), RENAME_NOREPLACE) != 0) {
    throw map_local_io_error(errno, path);
  }
  return display_local_path(target);
}

void delete_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  MutationTarget target = resolve_mutation_open(registry, root, path);
  if (local_path_is_inside(target.root, target.path) && local_path_is_inside(target.path, target.root)) {
    throw validation_error("A raiz do workspace não pode ser excluída.");
  }
  if (const Errno error = remove_tree_at(target.parent.fd.get(), target.name)) throw map_local_io_error(error, path);
}

}  // namespace qv
