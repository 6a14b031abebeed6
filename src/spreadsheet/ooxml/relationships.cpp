#include "spreadsheet/ooxml/relationships.h"

#include <fmt/format.h>

#include <set>

#include "spreadsheet/ooxml/names.h"
#include "spreadsheet/ooxml/ooxml_error.h"
#include "spreadsheet/ooxml/package.h"

namespace qv::spreadsheet {

PackageRelationships parse_relationships(std::string_view part, const std::string& rels_xml) {
  const std::string rels = relationships_part(part);
  pugi::xml_document document;
  const auto result = document.load_buffer(rels_xml.data(), rels_xml.size(), pugi::parse_default);
  if (!result) throw OoxmlError(fmt::format("{}: XML inválido: {}", rels, result.description()));
  PackageRelationships out;
  // Elements are matched by their local names, so a part written with a
  // prefix reads the same.
  for (pugi::xml_node relationship = document.document_element().first_child(); relationship;
       relationship = relationship.next_sibling()) {
    if (relationship.type() != pugi::node_element || xml_local_name(relationship.name()) != "Relationship") continue;
    if (std::string_view(relationship.attribute("TargetMode").value()) == "External") continue;
    out.emplace(relationship.attribute("Id").value(),
                std::pair{std::string(relationship.attribute("Type").value()),
                          resolve_part_target(part_folder(part), relationship.attribute("Target").value())});
  }
  return out;
}

pugi::xml_node EditedRelationships::root() {
  const std::string name = relationships_part(source_);
  if (!package_.exists(name)) {
    pugi::xml_document& doc = package_.create(name);
    doc.append_child("Relationships")
        .append_attribute("xmlns")
        .set_value(std::string(kPackageRelationshipsNamespace).c_str());
    return doc.child("Relationships");
  }
  return package_.xml(name).child("Relationships");
}

pugi::xml_node EditedRelationships::by_id(std::string_view id) {
  for (pugi::xml_node rel : root().children("Relationship")) {
    if (id == rel.attribute("Id").value()) return rel;
  }
  return {};
}

pugi::xml_node EditedRelationships::by_type_suffix(std::string_view suffix) {
  for (pugi::xml_node rel : root().children("Relationship")) {
    if (std::string_view(rel.attribute("Type").value()).ends_with(suffix)) return rel;
  }
  return {};
}

std::string EditedRelationships::target_part(const pugi::xml_node& rel) const {
  return resolve_part_target(part_folder(source_), rel.attribute("Target").value());
}

std::string EditedRelationships::add(std::string_view type, std::string_view target) {
  std::set<std::string> used;
  for (pugi::xml_node rel : root().children("Relationship")) used.insert(rel.attribute("Id").value());
  std::string id;
  for (std::size_t n = used.size() + 1;; ++n) {
    id = fmt::format("rId{}", n);
    if (!used.count(id)) break;
  }
  pugi::xml_node rel = root().append_child("Relationship");
  rel.append_attribute("Id").set_value(id.c_str());
  rel.append_attribute("Type").set_value(std::string(type).c_str());
  rel.append_attribute("Target").set_value(std::string(target).c_str());
  return id;
}

void EditedRelationships::remove(std::string_view id) {
  if (pugi::xml_node rel = by_id(id)) root().remove_child(rel);
}

}  // namespace qv::spreadsheet
