// OLE2 compound files (the container of XLS workbooks), read through libgsf,
// which is opened on first use. GLib stays inside compound_file.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::spreadsheet {

// Whether the content starts with the compound file signature.
bool is_compound_file(std::string_view content);

// The content of the first top-level stream named in `names`, or nullopt
// when the file holds none of them. Throws WorkbookReadError when the
// container is damaged, a stream declares more than the file could hold, or
// libgsf cannot be opened.
std::optional<std::string> read_compound_stream(std::string_view content, std::initializer_list<const char*> names);

}  // namespace qv::spreadsheet
