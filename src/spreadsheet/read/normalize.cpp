#include "spreadsheet/read/normalize.h"

#include <fmt/format.h>

#include <exception>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "text/utf8.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

using spreadsheet::OoxmlBook;
using spreadsheet::OoxmlError;
using spreadsheet::OoxmlOptions;

constexpr std::string_view kSpreadsheetMlNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kAbortText = "o leitor interrompeu o processamento de um recurso OOXML incompatível";
constexpr std::string_view kNoSheetText = "o leitor não encontrou nenhuma aba no arquivo";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(from, start);
    if (found == std::string::npos) break;
    out.append(text, start, found - start);
    out.append(to);
    start = found + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

bool has_sheet(const std::variant<OoxmlBook, std::string>& outcome) {
  return std::holds_alternative<OoxmlBook>(outcome) && std::get<OoxmlBook>(outcome).sheet_count > 0;
}

// T1/T2 of a reading that gave no usable workbook.
std::string failure_text(const std::variant<OoxmlBook, std::string>& outcome) {
  if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
  return std::string(kNoSheetText);
}

}  // namespace

namespace {

// One reading, also saying whether it failed on the bytes of a part (too
// large or damaged) rather than on what they say.
std::variant<OoxmlBook, std::string> read_once(std::string_view bytes, const OoxmlOptions& options,
                                               bool& part_unreadable) {
  part_unreadable = false;
  try {
    return spreadsheet::read_ooxml_book(bytes, options);
  } catch (const spreadsheet::OoxmlPartUnreadable& failure) {
    part_unreadable = true;
    return std::string(failure.what());
  } catch (const OoxmlError& failure) {
    return std::string(failure.what());
  } catch (const spreadsheet::ViewTooLarge&) {
    // The content is sound but shows more text than a view holds: no
    // repaired copy would read differently.
    throw;
  } catch (...) {
    // A fault inside the reader ends this reading only; its details are
    // dropped.
    return std::string(kAbortText);
  }
}

}  // namespace

std::variant<OoxmlBook, std::string> read_xlsx_with_library(std::string_view bytes, const OoxmlOptions& options) {
  bool part_unreadable = false;
  return read_once(bytes, options, part_unreadable);
}

std::optional<std::string> strip_spreadsheetml_prefix(std::string_view text) {
  std::size_t position = 0;
  while (true) {
    const std::size_t declaration = text.find("xmlns:", position);
    if (declaration == std::string_view::npos) return std::nullopt;
    const std::size_t equals = text.find('=', declaration + 6);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = trim(text.substr(declaration + 6, equals - declaration - 6));
    std::size_t quote_at = equals + 1;
    while (quote_at < text.size() && is_space(text[quote_at])) ++quote_at;
    if (quote_at >= text.size()) return std::nullopt;
    const char quote = text[quote_at];
    if (quote != '"' && quote != '\'') {
      position = equals + 1;
      continue;
    }
    const std::size_t closing = text.find(quote, quote_at + 1);
    if (closing == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(quote_at + 1, closing - quote_at - 1);
    if (value.empty() || value != kSpreadsheetMlNamespace || prefix.empty()) {
      position = equals + 1;
      continue;
    }
    const std::string opening = fmt::format("<{}:", prefix);
    const std::string closing_mark = fmt::format("</{}:", prefix);
    if (text.find(opening) == std::string_view::npos && text.find(closing_mark) == std::string_view::npos) {
      return std::nullopt;
    }
    std::string out(text);
    replace_all(out, closing_mark, "</");
    replace_all(out, opening, "<");
    return out;
  }
}

std::optional<std::string> add_chart_source_linked(std::string_view text) {
  constexpr std::string_view kTag = "<c:numFmt";
  std::string out;
  bool changed = false;
  std::size_t position = 0;
  while (true) {
    const std::size_t tag = text.find(kTag, position);
    if (tag == std::string_view::npos) {
      out.append(text.substr(position));
      break;
    }
    out.append(text.substr(position, tag - position));
    const std::size_t close = text.find('>', tag);
    if (close == std::string_view::npos) {
      out.append(text.substr(tag));
      break;
    }
    const std::string_view element = text.substr(tag, close - tag + 1);
    if (element.find("sourceLinked=") != std::string_view::npos) {
      out.append(element);
    } else {
      const std::size_t self_closing = element.rfind("/>");
      const std::size_t insert_at = self_closing == std::string_view::npos ? element.size() - 1 : self_closing;
      out.append(element.substr(0, insert_at));
      out.append(" sourceLinked=\"0\"");
      out.append(element.substr(insert_at));
      changed = true;
    }
    position = close + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

OoxmlBook normalize_xlsx_package(std::string_view content, const OoxmlOptions& options) {
  bool part_unreadable = false;
  auto first = read_once(content, options, part_unreadable);
  if (has_sheet(first)) return std::get<OoxmlBook>(std::move(first));
  const std::string first_text = failure_text(first);
  // A part whose bytes could not be had gets no copy: the copy inflates every
  // part whole, so it would hold up to the cap of an oversized or damaged
  // part only to fail on it the same way (the repairs mend element names,
  // not compressed data or sizes).
  if (part_unreadable) throw validation_error(fmt::format("Não foi possível ler a planilha: {}.", first_text));

  std::optional<zip::Archive> source;
  try {
    source.emplace(content);
  } catch (const zip::ZipError& failure) {
    throw validation_error(fmt::format("O pacote XLSX está inválido: {}", failure.what()));
  }
  zip::Writer copy(content.size());
  bool changed = false;
  std::uint64_t inflated = 0;
  const std::uint64_t count = source->entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    zip::EntryInfo entry;
    try {
      entry = source->entry(i);
      source->check_entry_header(i);
    } catch (const zip::ZipError& failure) {
      throw validation_error(fmt::format("Não foi possível ler o pacote XLSX: {}", failure.what()));
    }
    const bool directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (directory) {
      try {
        copy.add_directory(entry.name);
      } catch (const zip::ZipError& failure) {
        throw internal_error(fmt::format("Falha ao normalizar o pacote XLSX: {}", failure.what()));
      }
      continue;
    }
    if (entry.compression_method != 0 && entry.compression_method != 8) {
      throw validation_error(
          fmt::format("Não foi possível ler o pacote XLSX: método de compressão {} não suportado em {}",
                      entry.compression_method, entry.name));
    }
    std::string data;
    // The copy is held whole until it is finished: what it inflates counts
    // against the package's cap.
    const std::uint64_t left = options.limits.package_bytes - std::min(inflated, options.limits.package_bytes);
    try {
      data = source->read_entry(i, left);
    } catch (const zip::EntryTooLarge&) {
      throw validation_error(
          fmt::format("Não foi possível ler o pacote XLSX: o pacote descompactado ultrapassa o limite de "
                      "{} bytes (em {})",
                      options.limits.package_bytes, entry.name));
    } catch (const zip::ZipError& failure) {
      throw validation_error(fmt::format("Não foi possível ler o pacote XLSX: {}", failure.what()));
    }
    inflated += data.size();
    const std::string_view name = entry.name;
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".xml" && text::is_valid_utf8(data)) {
      std::optional<std::string> rewritten = strip_spreadsheetml_prefix(data);
      if (name.starts_with("xl/drawings/charts/")) {
        if (auto linked = add_chart_source_linked(rewritten ? *rewritten : data)) rewritten = std::move(linked);
      }
      if (rewritten) {
        data = std::move(*rewritten);
        changed = true;
      }
    }
    try {
      copy.add_file(entry.name, std::move(data), entry.compression_method);
    } catch (const zip::ZipError& failure) {
      throw internal_error(fmt::format("Falha ao normalizar o pacote XLSX: {}", failure.what()));
    }
  }
  std::string repaired;
  try {
    repaired = copy.finish();
  } catch (const zip::ZipError& failure) {
    throw internal_error(fmt::format("Falha ao finalizar o pacote XLSX: {}", failure.what()));
  }
  source.reset();
  if (!changed) throw validation_error(fmt::format("Não foi possível ler a planilha: {}.", first_text));

  auto second = read_xlsx_with_library(repaired, options);
  if (const auto* text = std::get_if<std::string>(&second)) {
    throw validation_error(fmt::format(
        "Não foi possível ler a planilha: {}. A tentativa de compatibilidade também falhou: {}", first_text, *text));
  }
  if (!has_sheet(second)) throw validation_error(fmt::format("Não foi possível ler a planilha: {}.", first_text));
  return std::get<OoxmlBook>(std::move(second));
}

}  // namespace qv
