// The brotli decoder functions, forwarded to the library opened on first
// use: only serving an embedded asset decodes one.
#include <brotli/decode.h>

#include "platform/lazy_library.h"

#define QV_LIBBROTLIDEC_FUNCTIONS(X)                                                                         \
  X(BrotliDecoderState*, BrotliDecoderCreateInstance,                                                        \
    (brotli_alloc_func alloc_func, brotli_free_func free_func, void* opaque), (alloc_func, free_func, opaque)) \
  X(BrotliDecoderResult, BrotliDecoderDecompressStream,                                                      \
    (BrotliDecoderState * state, size_t* available_in, const uint8_t** next_in, size_t* available_out,        \
     uint8_t** next_out, size_t* total_out),                                                                 \
    (state, available_in, next_in, available_out, next_out, total_out))                                      \
  X(void, BrotliDecoderDestroyInstance, (BrotliDecoderState * state), (state))

QV_LAZY_LIBRARY(libbrotlidec, "libbrotlidec.so.1", QV_LIBBROTLIDEC_FUNCTIONS)

extern "C" {

#define QV_LIBBROTLIDEC_FORWARD(...) QV_LAZY_FORWARD(libbrotlidec, __VA_ARGS__)
QV_LIBBROTLIDEC_FUNCTIONS(QV_LIBBROTLIDEC_FORWARD)

}  // extern "C"
