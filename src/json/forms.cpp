#include "json/forms.h"

namespace qv::json {

Tree to_tree(const Json& value) { return Tree(value); }

Json from_tree(const Tree& tree) { return Json(tree); }

}  // namespace qv::json
