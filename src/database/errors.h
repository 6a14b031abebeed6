// The one mapping of every database failure to the AppError the user sees.
#pragma once

#include "database/driver.h"
#include "errors/app_error.h"

namespace qv {

// Server errors keep the server's own message with its code, SQLSTATE and
// (PostgreSQL) statement position; every other cause gets a fixed text.
AppError map_database_error(const DbError& failure);

}  // namespace qv
