// A package being edited, part by part: parts are parsed into DOM when first
// asked for, made, removed or handed out to be rewritten as streams; when
// written, every part nobody changed keeps its stored bytes and compressed
// data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/digest.h"
#include "zip/entry_rewrite.h"
#include "zip/zip_archive.h"

namespace qv::spreadsheet {

class EditedPackage {
 public:
  // `piece_size`: the size of the pieces streamed parts are read in.
  EditedPackage(std::string_view bytes, std::size_t piece_size);

  bool exists(const std::string& name) const;
  // Whether the package has or had a part of that name in this batch.
  bool known(const std::string& name) const;

  // The part as DOM, parsed on first use. Throws OoxmlError for a missing
  // part or malformed XML.
  pugi::xml_document& xml(const std::string& name);
  // A new, empty part in place of any of that name.
  pugi::xml_document& create(const std::string& name);
  void remove(const std::string& name);

  // The part, to be rewritten as a stream; `fresh` tells whether it was
  // made in this batch (its text so far is then the stream's).
  std::unique_ptr<zip::EntryRewrite> stream(const std::string& name, bool& fresh);
  // A streamed part's new content; nothing keeps the stored one.
  void set_written(const std::string& name, std::optional<zip::DeflatedEntry> entry);
  // The stored part's content, piece by piece (nothing for a part made in
  // this batch).
  void read_chunks(const std::string& name, const std::function<void(std::string_view)>& sink);

  // The edited package's bytes.
  std::string write();

 private:
  struct Part {
    std::string name;
    std::optional<std::uint64_t> entry;
    std::unique_ptr<pugi::xml_document> doc;
    // The digest of the part as parsed, written out again.
    std::optional<text::Sha256Digest> loaded;
    bool removed = false;
    // Rewritten as a stream: its new content, or nothing when unchanged.
    bool streamed = false;
    std::optional<zip::DeflatedEntry> written;
  };

  static std::string serialize(const pugi::xml_document& doc, std::uint64_t hint);

  std::string_view bytes_;
  zip::Archive archive_;
  std::size_t piece_size_;
  std::vector<Part> parts_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace qv::spreadsheet
