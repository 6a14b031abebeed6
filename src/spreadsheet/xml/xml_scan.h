// A pull reader of XML text (UTF-8), for rewriting large parts as they pass:
// it tells where each piece of markup or text ends and takes start tags
// apart, so that a caller copies what it leaves alone byte for byte and
// rewrites only what it changes. Element nesting and names, attribute
// syntax, comments, CDATA sections and processing instructions are checked;
// a document type declaration is refused, and references are only resolved
// in the values a caller asks for (the five predefined entities and
// character references; no entity is ever declared or expanded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spreadsheet/xml/xml_stream.h"

namespace qv::spreadsheet::xml_scan {

enum class Kind { Text, Start, Empty, End, Comment, CData, Instruction, Incomplete };

struct Item {
  Kind kind = Kind::Incomplete;
  std::size_t size = 0;   // bytes the item takes
  std::string_view name;  // the element's name (Start, Empty, End)
};

// The item that `text` (not empty) begins with. Incomplete when `text` ends
// inside it and more may follow (`last` false); text runs are never
// incomplete, they end where `text` does. Throws XmlError for markup that is
// not well formed, and for a document type declaration.
Item next_item(std::string_view text, bool last);

// Finds where an element ends, over text that may still grow: each call
// resumes where the last one stopped.
class ElementEnd {
 public:
  // `text` starts with the element's start tag. The element's size once
  // `text` holds all of it, otherwise 0 (call again with the grown text).
  // Throws XmlError for an end tag that closes another element, and for
  // text that ends inside the element while `last`.
  std::size_t find(std::string_view text, bool last);

 private:
  std::size_t at_ = 0;
  // The open elements' names, as offsets into `text`.
  std::vector<std::pair<std::size_t, std::size_t>> open_;
};

struct Attribute {
  std::string_view name;
  std::string_view value;    // as written, between its quotes
  std::size_t start = 0;     // where the white space before the name begins
  std::size_t value_at = 0;  // where the value begins
};

// A start tag (or empty-element tag) taken apart.
struct Tag {
  std::string_view name;
  std::vector<Attribute> attributes;
  bool empty = false;     // written as <name .../>
  std::size_t close = 0;  // where ">" or "/>" begins

  const Attribute* find(std::string_view attribute) const;
};

// `tag`: the whole text of a Start or Empty item.
Tag parse_tag(std::string_view tag);

// An attribute value with its references resolved and its white space
// characters made spaces, as a parser reports it. Throws XmlError for a
// malformed reference.
std::string decode_value(std::string_view raw);

// `value` escaped for an attribute written between double quotes.
void append_attribute_value(std::string& out, std::string_view value);

// One change to a start tag: the attribute set to `value` (written in
// place, or added at the end), or removed when `value` is null.
struct TagChange {
  std::string_view name;
  const std::string* value = nullptr;
};

// The tag with the changes made; everything else, white space included,
// stays as written. `open`: the result ends with ">" even when the tag was
// an empty-element tag.
std::string rewrite_tag(std::string_view raw, const Tag& tag, const std::vector<TagChange>& changes, bool open = false);

}  // namespace qv::spreadsheet::xml_scan
