#include "local/local_registry.h"

namespace qv {

std::shared_ptr<LocalRegistry> create_local_registry() { return std::make_shared<LocalRegistry>(); }

}  // namespace qv
