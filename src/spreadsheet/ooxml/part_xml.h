// A package's XML parts held as DOM (pugixml): how they are parsed and how
// they are written back as text.
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>

namespace qv::spreadsheet {

// Whitespace-only text is kept where it is an element's only content, so
// that a cell holding " " keeps its space.
inline constexpr unsigned kDomParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// Appends what pugixml writes to a string.
struct StringSink : pugi::xml_writer {
  std::string& out;
  explicit StringSink(std::string& to) : out(to) {}
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// One node written out, without indentation.
inline void append_node(std::string& out, const pugi::xml_node& node) {
  StringSink sink(out);
  node.print(sink, "", pugi::format_raw);
}

inline std::string print(const pugi::xml_node& node) {
  std::string out;
  append_node(out, node);
  return out;
}

// A part's text, with the XML declaration it had or the usual one.
inline std::string serialize(const pugi::xml_document& doc, std::size_t hint = 0) {
  std::string out;
  out.reserve(hint + hint / 8 + 256);
  if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration) {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  }
  StringSink sink(out);
  doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration);
  return out;
}

}  // namespace qv::spreadsheet
