// The libsodium functions the update check calls, forwarded to the library
// opened on first use: only verifying an update package needs it.
#include <sodium.h>

#include "platform/lazy_library.h"

#define QV_LIBSODIUM_FUNCTIONS(X)                                                                  \
  X(int, crypto_generichash,                                                                       \
    (unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,         \
     const unsigned char* key, size_t keylen),                                                     \
    (out, outlen, in, inlen, key, keylen))                                                         \
  X(int, crypto_generichash_init,                                                                  \
    (crypto_generichash_state * state, const unsigned char* key, const size_t keylen, const size_t outlen), \
    (state, key, keylen, outlen))                                                                  \
  X(int, crypto_generichash_update,                                                                \
    (crypto_generichash_state * state, const unsigned char* in, unsigned long long inlen),          \
    (state, in, inlen))                                                                            \
  X(int, crypto_generichash_final, (crypto_generichash_state * state, unsigned char* out, const size_t outlen), \
    (state, out, outlen))                                                                          \
  X(int, crypto_sign_verify_detached,                                                              \
    (const unsigned char* sig, const unsigned char* m, unsigned long long mlen, const unsigned char* pk), \
    (sig, m, mlen, pk))                                                                            \
  X(int, sodium_init, (void), ())

QV_LAZY_LIBRARY(libsodium, "libsodium.so.23", QV_LIBSODIUM_FUNCTIONS)

extern "C" {

#define QV_LIBSODIUM_FORWARD(...) QV_LAZY_FORWARD(libsodium, __VA_ARGS__)
QV_LIBSODIUM_FUNCTIONS(QV_LIBSODIUM_FORWARD)

}  // extern "C"
