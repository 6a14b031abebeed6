#include "commands/database/database_commands.h"
#include "database/catalog_query.h"
#include "database/connection.h"
#include "database/grid/table_page.h"
#include "database/pool.h"
#include "database/query.h"
#include "database/transactions.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kDatabaseWaits[] = {
    kCatalogStatementLimit.name,
    kDbHealthProbeLimit.name,
    kDbTablePageLimit.name,
    kDbAcquireTimeout.name,
    kDbIdleTimeout.name,
    kDbSqliteIdleTimeout.name,
    kDbMaxLifetime.name,
    kDbSlowAcquire.name,
    kDbConnectRetryPause.name,
    kDbCancelSettle.name,
    kDbUpkeepRetry.name,
    kDbQueryTimeLimit.name,
    kDbHeapReleaseDelay.name,
    kDbHeapReleaseRetry.name,
    kDbTransactionControlLimit.name,
    "db.mysql.kill_connect",
};

}  // namespace

const AreaDescriptor& database_area() {
  static constexpr AreaDescriptor area{
      .name = "database",
      .position = 180,
      .register_commands = register_database_commands,
      .waits = kDatabaseWaits,
  };
  return area;
}

}  // namespace qv
