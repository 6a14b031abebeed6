// Small SpreadsheetML packages written part by part, for cases that no
// office program writes (prefixed elements, damaged parts, huge extents).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip_archive.h"

namespace qv::test {

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

struct Part {
  std::string name;
  std::string content;
  std::uint16_t method = 8;
};

inline std::string zip_parts(const std::vector<Part>& parts) {
  zip::Writer writer;
  for (const Part& part : parts) writer.add_file(part.name, part.content, part.method);
  return writer.finish();
}

// A worksheet part around `inner` (sheetData and what follows it).
inline std::string worksheet(const std::string& inner, const std::string& before = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMainNs +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" + before + inner +
         "</worksheet>";
}

struct SheetSpec {
  std::string name;
  std::string xml;
  std::string state;  // "", "hidden", "veryHidden"
  std::vector<Part> extra;  // its rels and tables
};

// A workbook of the sheets, with shared strings and styles when given.
inline std::vector<Part> workbook_parts(const std::vector<SheetSpec>& sheets, const std::string& shared_strings = "",
                                        const std::string& styles = "") {
  std::vector<Part> parts;
  parts.push_back({"[Content_Types].xml",
                   "<?xml version=\"1.0\"?><Types "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
                   "ContentType=\"application/xml\"/></Types>"});
  parts.push_back({"_rels/.rels",
                   "<?xml version=\"1.0\"?><Relationships "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                   "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                   "Target=\"xl/workbook.xml\"/></Relationships>"});
  std::string workbook = std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kMainNs +
                         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"" +
                (sheets[i].state.empty() ? "" : " state=\"" + sheets[i].state + "\"") + "/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i].xml});
    for (const Part& extra : sheets[i].extra) parts.push_back(extra);
  }
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
            "Target=\"sharedStrings.xml\"/>";
    parts.push_back({"xl/sharedStrings.xml", shared_strings});
  }
  if (!styles.empty()) {
    rels += "<Relationship Id=\"rIdY\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
            "Target=\"styles.xml\"/>";
    parts.push_back({"xl/styles.xml", styles});
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  parts.push_back({"xl/workbook.xml", workbook});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  return parts;
}

inline std::string xlsx(const std::vector<SheetSpec>& sheets, const std::string& shared_strings = "",
                        const std::string& styles = "") {
  return zip_parts(workbook_parts(sheets, shared_strings, styles));
}

inline std::string shared_strings(const std::vector<std::string>& items) {
  std::string out = std::string("<?xml version=\"1.0\"?><sst xmlns=\"") + kMainNs + "\">";
  for (const auto& item : items) out += "<si>" + item + "</si>";
  return out + "</sst>";
}

}  // namespace qv::test
