// Names inside an OOXML package: part names and the relationship targets
// that lead to them, the relationship and content types both the reader and
// the writer look for, and element names without their prefix.
#pragma once

#include <string>
#include <string_view>

namespace qv::spreadsheet {

inline constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPackageRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kOfficeDocumentRelationship =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr std::string_view kWorksheetRelationship =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// The folder of a part ("xl/" of "xl/workbook.xml"; "" at the root).
std::string part_folder(std::string_view part);

// A relationship target made into a part name: relative to `base_folder`
// (the folder of the part holding the relationship), from the package root
// when it starts with "/", with "." and ".." folded.
std::string resolve_part_target(std::string_view base_folder, std::string_view target);

// The rels part that holds the relationships of `part`
// ("xl/_rels/workbook.xml.rels" of "xl/workbook.xml").
std::string relationships_part(std::string_view part);

// An element name without its namespace prefix.
std::string_view xml_local_name(std::string_view name);

}  // namespace qv::spreadsheet
