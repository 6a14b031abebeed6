// The backup's export and import against a real keyring: the checks in
// secret_service_inside.cpp run inside a private session bus and keyring.
#include <gtest/gtest.h>

#include "support/private_keyring.h"

namespace qv {
namespace {

TEST(BackupSecretService, RoundTripsInAPrivateKeyring) {
  test::run_in_private_keyring(QV_BACKUP_SECRET_SERVICE_INSIDE, 1);
}

}  // namespace
}  // namespace qv
