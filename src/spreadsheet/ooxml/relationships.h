// A part's relationships: read into a table for the readers, or edited in
// place in a package being edited.
#pragma once

#include <map>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace qv::spreadsheet {

class EditedPackage;

// Relationship id -> (type, target part name).
using PackageRelationships = std::map<std::string, std::pair<std::string, std::string>>;

// The relationships of `part` from its rels part's XML, targets resolved
// against the part's folder; external targets are left out. Throws
// OoxmlError for malformed XML.
PackageRelationships parse_relationships(std::string_view part, const std::string& rels_xml);

// The relationships of one part ("" for the package's own) in a package
// being edited; the rels part is made when a relationship is added to a part
// that had none.
class EditedRelationships {
 public:
  EditedRelationships(EditedPackage& package, std::string source) : package_(package), source_(std::move(source)) {}

  pugi::xml_node root();
  pugi::xml_node by_id(std::string_view id);
  // The first relationship whose type ends with `suffix` ("/styles").
  pugi::xml_node by_type_suffix(std::string_view suffix);
  // The part a relationship leads to.
  std::string target_part(const pugi::xml_node& rel) const;
  // A new relationship under the first free "rIdN"; returns that id.
  std::string add(std::string_view type, std::string_view target);
  void remove(std::string_view id);

 private:
  EditedPackage& package_;
  std::string source_;
};

}  // namespace qv::spreadsheet
