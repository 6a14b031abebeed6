// The libargon2 functions this program calls (the SSH key reader's PuTTY
// keys and the backups' key derivation), forwarded to the library opened on
// first use. Kept here, below both areas, so that they are defined once.
#include <argon2.h>

#include "platform/lazy_library.h"

#define QV_LIBARGON2_FUNCTIONS(X)                                                                             \
  X(int, argon2_ctx, (argon2_context * context, argon2_type type), (context, type))                          \
  X(int, argon2_hash,                                                                                         \
    (const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism, const void* pwd,               \
     const size_t pwdlen, const void* salt, const size_t saltlen, void* hash, const size_t hashlen,           \
     char* encoded, const size_t encodedlen, argon2_type type, const uint32_t version),                       \
    (t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen, encoded, encodedlen, type, version)) \
  X(const char*, argon2_error_message, (int error_code), (error_code))

QV_LAZY_LIBRARY(libargon2, "libargon2.so.1", QV_LIBARGON2_FUNCTIONS)

extern "C" {

#define QV_LIBARGON2_FORWARD(...) QV_LAZY_FORWARD(libargon2, __VA_ARGS__)
QV_LIBARGON2_FUNCTIONS(QV_LIBARGON2_FORWARD)

}  // extern "C"
