#include "spreadsheet/ooxml/content_types.h"

#include <pugixml.hpp>

#include "spreadsheet/ooxml/package.h"

namespace qv::spreadsheet {
namespace {

pugi::xml_node content_types(EditedPackage& package) { return package.xml("[Content_Types].xml").child("Types"); }

}  // namespace

void remove_content_type_override(EditedPackage& package, const std::string& part) {
  const std::string wanted = "/" + part;
  pugi::xml_node types = content_types(package);
  for (pugi::xml_node node = types.child("Override"); node;) {
    pugi::xml_node next = node.next_sibling("Override");
    if (wanted == node.attribute("PartName").value()) types.remove_child(node);
    node = next;
  }
}

void add_content_type_override(EditedPackage& package, const std::string& part, std::string_view type) {
  remove_content_type_override(package, part);
  pugi::xml_node node = content_types(package).append_child("Override");
  node.append_attribute("PartName").set_value(("/" + part).c_str());
  node.append_attribute("ContentType").set_value(std::string(type).c_str());
}

}  // namespace qv::spreadsheet
