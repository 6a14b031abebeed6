// The package's content types: the overrides that name the type of one part.
#pragma once

#include <string>
#include <string_view>

namespace qv::spreadsheet {

class EditedPackage;

// Removes every override naming `part`.
void remove_content_type_override(EditedPackage& package, const std::string& part);
// Names `type` as the type of `part`, in place of any override it had.
void add_content_type_override(EditedPackage& package, const std::string& part, std::string_view type);

}  // namespace qv::spreadsheet
