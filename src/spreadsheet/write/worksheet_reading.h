// Reading a worksheet part being edited: the old content as it is streamed
// in, and the head (the worksheet element with the children before the cell
// data) read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "spreadsheet/xml/xml_scan.h"
#include "text/digest.h"
#include "zip/entry_rewrite.h"

namespace qv::spreadsheet::worksheet_detail {

// Row and column, zero-based.
using Position = std::pair<std::uint32_t, std::uint32_t>;

// The old content of the part, held from where the rewrite has got to.
struct PartCursor {
  std::unique_ptr<zip::EntryRewrite> source;
  std::string part;

  // The old content not yet passed on.
  std::string buffer;
  std::size_t start = 0;
  bool ended = false;

  // Throws OoxmlError naming the part.
  [[noreturn]] void refuse(std::string_view why) const;

  // Kept in the header: the rewrite asks for these at every item.
  std::string_view rest() const { return std::string_view(buffer).substr(start); }

  // One more piece of the old content; false at its end.
  bool more();

  // More of the old content when what is held ends inside an item: at least
  // as much again as is held, so that an item of any length (a comment, a
  // CDATA section) is looked through a bounded number of times.
  void grow();

  // The next item of the rest, or nothing at the end of the part.
  std::optional<xml_scan::Item> item();

  // The size of the element whose start tag begins the rest.
  std::size_t element();

  // Passes over the first `size` bytes of the rest and returns them.
  std::string_view take(std::size_t size) {
    const std::string_view taken = rest().substr(0, size);
    start += size;
    return taken;
  }
};

// The head, read up to the cell data (or the end of a worksheet without
// any) and parsed; the cell data stands in it as an empty placeholder.
struct HeadReading : PartCursor {
  // The head: the worksheet element with the children before the cell data.
  pugi::xml_document head;
  pugi::xml_node root;
  pugi::xml_node placeholder;
  std::string root_name;
  bool has_sheet_data = false;
  bool sheet_data_empty = false;
  text::Sha256Digest head_digest{};

  // Refuses a part whose XML declaration names an encoding other than
  // UTF-8.
  void check_declaration(std::string_view declaration) const;

  void read_head();
};

}  // namespace qv::spreadsheet::worksheet_detail
