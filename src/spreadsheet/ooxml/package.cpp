#include "spreadsheet/ooxml/package.h"

#include <fmt/format.h>

#include <algorithm>

#include "spreadsheet/ooxml/ooxml_error.h"
#include "spreadsheet/ooxml/part_xml.h"

namespace qv::spreadsheet {
namespace {

constexpr std::uint64_t kPartLimit = 1ull << 30;
// Parts up to this size are compared with what was read before rewriting.
constexpr std::uint64_t kCompareLimit = 4ull << 20;

}  // namespace

EditedPackage::EditedPackage(std::string_view bytes, std::size_t piece_size)
    : bytes_(bytes), archive_(bytes), piece_size_(piece_size) {
  const std::uint64_t count = archive_.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    Part part;
    part.name = archive_.entry(i).name;
    part.entry = i;
    index_[part.name] = parts_.size();
    parts_.push_back(std::move(part));
  }
}

bool EditedPackage::exists(const std::string& name) const {
  const auto found = index_.find(name);
  return found != index_.end() && !parts_[found->second].removed;
}

bool EditedPackage::known(const std::string& name) const { return index_.count(name) != 0; }

pugi::xml_document& EditedPackage::xml(const std::string& name) {
  const auto found = index_.find(name);
  if (found == index_.end() || parts_[found->second].removed) {
    throw OoxmlError(fmt::format("parte ausente: {}", name));
  }
  Part& part = parts_[found->second];
  if (!part.doc) {
    const std::string text = archive_.read_entry(*part.entry, kPartLimit);
    part.doc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result parsed = part.doc->load_buffer(text.data(), text.size(), kDomParse);
    if (!parsed) throw OoxmlError(fmt::format("XML inválido em {}: {}", name, parsed.description()));
    // Small parts (relationships, content types, the workbook) are often
    // only looked at: their digest tells at the end whether they changed.
    // A larger one is written anyway.
    if (text.size() <= kCompareLimit) part.loaded = text::sha256_bytes(serialize(*part.doc, text.size()));
  }
  return *part.doc;
}

pugi::xml_document& EditedPackage::create(const std::string& name) {
  const auto found = index_.find(name);
  std::size_t at;
  if (found != index_.end()) {
    at = found->second;
    parts_[at] = Part{name};
  } else {
    at = parts_.size();
    index_[name] = at;
    parts_.push_back(Part{name});
  }
  parts_[at].doc = std::make_unique<pugi::xml_document>();
  return *parts_[at].doc;
}

void EditedPackage::remove(const std::string& name) {
  const auto found = index_.find(name);
  if (found != index_.end()) parts_[found->second].removed = true;
}

std::unique_ptr<zip::EntryRewrite> EditedPackage::stream(const std::string& name, bool& fresh) {
  const auto found = index_.find(name);
  if (found == index_.end() || parts_[found->second].removed) {
    throw OoxmlError(fmt::format("parte ausente: {}", name));
  }
  Part& part = parts_[found->second];
  std::unique_ptr<zip::EntryRewrite> rewrite;
  fresh = part.doc != nullptr || !part.entry;
  if (fresh) {
    rewrite = std::make_unique<zip::EntryRewrite>(part.doc ? serialize(*part.doc, 0) : std::string());
    part.doc.reset();
  } else {
    rewrite = std::make_unique<zip::EntryRewrite>(archive_, *part.entry, kPartLimit);
  }
  rewrite->set_piece_size(piece_size_);
  part.streamed = true;
  return rewrite;
}

void EditedPackage::set_written(const std::string& name, std::optional<zip::DeflatedEntry> entry) {
  parts_[index_.at(name)].written = std::move(entry);
}

void EditedPackage::read_chunks(const std::string& name, const std::function<void(std::string_view)>& sink) {
  const Part& part = parts_[index_.at(name)];
  if (part.entry) archive_.read_entry_chunks(*part.entry, kPartLimit, sink);
}

std::string EditedPackage::write() {
  zip::Writer writer(bytes_.size() + bytes_.size() / 4);
  for (Part& part : parts_) {
    if (part.removed) continue;
    if (part.streamed) {
      if (part.written) {
        writer.add_deflated(part.name, std::move(*part.written));
      } else {
        writer.copy_entry(archive_, *part.entry, part.name);
      }
      continue;
    }
    std::string text;
    if (part.doc) text = serialize(*part.doc, part.entry ? archive_.entry(*part.entry).uncompressed_size : 0);
    // A part that was only looked at keeps its stored bytes.
    if (part.doc && !(part.loaded && *part.loaded == text::sha256_bytes(text))) {
      writer.add_file(part.name, std::move(text), 8);
    } else {
      writer.copy_entry(archive_, *part.entry, part.name);
    }
  }
  return writer.finish();
}

std::string EditedPackage::serialize(const pugi::xml_document& doc, std::uint64_t hint) {
  return spreadsheet::serialize(doc, static_cast<std::size_t>(std::min<std::uint64_t>(hint, kPartLimit)));
}

}  // namespace qv::spreadsheet
