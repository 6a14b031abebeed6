#include "spreadsheet/write/worksheet_reading.h"

#include <fmt/format.h>

#include <cctype>

#include "spreadsheet/ooxml/ooxml_error.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "spreadsheet/xml/xml_stream.h"

namespace qv::spreadsheet::worksheet_detail {

using xml_scan::Item;
using xml_scan::Kind;

void PartCursor::refuse(std::string_view why) const { throw OoxmlError(fmt::format("{}: {}", part, why)); }

bool PartCursor::more() {
  if (ended) return false;
  const std::string_view piece = source->read();
  if (piece.empty()) {
    ended = true;
    return false;
  }
  if (start > 0 && start >= buffer.size() / 2) {
    buffer.erase(0, start);
    start = 0;
  }
  buffer.append(piece);
  return true;
}

void PartCursor::grow() {
  const std::size_t target = rest().size() * 2;
  while (more() && rest().size() < target) {
  }
}

std::optional<Item> PartCursor::item() {
  while (true) {
    if (rest().empty() && !more()) return std::nullopt;
    const Item found = xml_scan::next_item(rest(), ended);
    if (found.kind != Kind::Incomplete) return found;
    grow();
  }
}

std::size_t PartCursor::element() {
  xml_scan::ElementEnd end;
  while (true) {
    const std::size_t size = end.find(rest(), ended);
    if (size != 0) return size;
    grow();
  }
}

void HeadReading::check_declaration(std::string_view declaration) const {
  // <?xml version="1.0" encoding="..."?>: the encoding, when named, is
  // UTF-8, the only one edits are written in.
  const std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return;
  const std::size_t quote = declaration.find_first_of("\"'", at);
  if (quote == std::string_view::npos) return;
  const std::size_t end = declaration.find(declaration[quote], quote + 1);
  std::string name(declaration.substr(quote + 1, end - quote - 1));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "utf-8" && name != "utf8") {
    refuse(fmt::format("a parte está codificada em {}; só partes em UTF-8 podem ser editadas",
                       declaration.substr(quote + 1, end - quote - 1)));
  }
}

void HeadReading::read_head() {
  while (rest().size() < 4 && more()) {
  }
  if (rest().starts_with("\xFE\xFF") || rest().starts_with("\xFF\xFE") ||
      rest().starts_with(std::string_view("\0<", 2)) || rest().starts_with(std::string_view("<\0", 2))) {
    refuse("a parte está codificada em UTF-16; só partes em UTF-8 podem ser editadas");
  }
  std::string text;
  bool in_root = false;
  while (true) {
    const std::optional<Item> found = item();
    if (!found) {
      if (!in_root) refuse("a planilha não tem elemento worksheet");
      throw XmlError(fmt::format("XML inválido: o elemento {} não foi fechado", root_name));
    }
    if (!in_root) {
      if (found->kind == Kind::Instruction) {
        const std::string_view declaration = take(found->size);
        if (declaration.starts_with("<?xml ")) check_declaration(declaration);
        text.append(declaration);
        continue;
      }
      if (found->kind == Kind::Start || found->kind == Kind::Empty) {
        root_name = std::string(found->name);
        if (root_name.find(':') != std::string::npos) {
          refuse("elementos com prefixo de espaço de nomes não podem ser editados");
        }
        if (root_name != "worksheet")
          refuse(fmt::format("a planilha não começa pelo elemento worksheet ({})", root_name));
        text.append(take(found->size));
        if (found->kind == Kind::Empty) break;
        in_root = true;
        continue;
      }
      if (found->kind == Kind::End) throw XmlError("XML inválido: marca de fim fora de um elemento");
      text.append(take(found->size));
      continue;
    }
    if ((found->kind == Kind::Start || found->kind == Kind::Empty) && found->name == "sheetData") {
      has_sheet_data = true;
      sheet_data_empty = found->kind == Kind::Empty;
      std::string_view tag = take(found->size);
      // The placeholder: the same tag, without content.
      text.append(tag.substr(0, tag.size() - (sheet_data_empty ? 2 : 1)));
      text.append("/></");
      text.append(root_name);
      text.append(">");
      break;
    }
    if ((found->kind == Kind::Start || found->kind == Kind::Empty) && found->name.ends_with(":sheetData")) {
      refuse("elementos com prefixo de espaço de nomes não podem ser editados");
    }
    if (found->kind == Kind::Start) {
      text.append(take(element()));
    } else if (found->kind == Kind::End) {
      // The worksheet ends without cell data: the head is all of it.
      text.append(take(found->size));
      while (more()) {
      }
      text.append(take(rest().size()));
      break;
    } else {
      text.append(take(found->size));
    }
  }
  const pugi::xml_parse_result parsed = head.load_buffer(text.data(), text.size(), kDomParse);
  if (!parsed) throw XmlError(fmt::format("XML inválido: {}", parsed.description()));
  root = head.document_element();
  if (has_sheet_data) {
    for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling()) {
      if (child.type() == pugi::node_element) {
        placeholder = child;
        break;
      }
    }
  } else {
    placeholder = ensure_child(root, "sheetData", kWorksheetOrder);
  }
  head_digest = text::sha256_bytes(serialize(head));
}

}  // namespace qv::spreadsheet::worksheet_detail
