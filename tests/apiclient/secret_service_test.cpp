// The API client store's secrets in a real Secret Service: the checks in
// secret_service_inside.cpp run inside a private session bus and keyring.
#include <gtest/gtest.h>

#include "support/private_keyring.h"

namespace qv::test {
namespace {

TEST(ApiStoreSecretService, SecretsLiveInTheKeyringOnly) { run_in_private_keyring(QV_API_SECRET_SERVICE_INSIDE, 1); }

}  // namespace
}  // namespace qv::test
