// The zlib functions this program calls, forwarded to the library opened on
// first use (libzip pulls the same library in).
#include <zlib.h>

#include "platform/lazy_library.h"

#define QV_ZLIB_FUNCTIONS(X)                                                                                  \
  X(int, inflateInit2_, (z_streamp stream, int window_bits, const char* version, int stream_size),           \
    (stream, window_bits, version, stream_size))                                                              \
  X(int, inflate, (z_streamp stream, int flush), (stream, flush))                                              \
  X(int, inflateEnd, (z_streamp stream), (stream))                                                             \
  X(int, deflateInit2_,                                                                                        \
    (z_streamp stream, int level, int method, int window_bits, int memory_level, int strategy,                 \
     const char* version, int stream_size),                                                                    \
    (stream, level, method, window_bits, memory_level, strategy, version, stream_size))                        \
  X(int, deflate, (z_streamp stream, int flush), (stream, flush))                                              \
  X(int, deflateEnd, (z_streamp stream), (stream))                                                             \
  X(uLong, crc32, (uLong crc, const Bytef* buffer, uInt length), (crc, buffer, length))                        \
  X(uLong, crc32_combine, (uLong first, uLong second, z_off_t second_length), (first, second, second_length))

QV_LAZY_LIBRARY(libz, "libz.so.1", QV_ZLIB_FUNCTIONS)

extern "C" {
#define QV_ZLIB_FORWARD(...) QV_LAZY_FORWARD(libz, __VA_ARGS__)
QV_ZLIB_FUNCTIONS(QV_ZLIB_FORWARD)
}
