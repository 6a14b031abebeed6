// The libzip functions this program calls, forwarded to the library opened on
// first use.
#include <zip.h>

#include "platform/lazy_library.h"
#include "zip/libzip.h"

#define QV_LIBZIP_FUNCTIONS(X)                                                                                        \
  X(int, zip_close, (zip_t * archive), (archive))                                                                     \
  X(zip_int64_t, zip_dir_add, (zip_t * archive, const char* name, zip_flags_t flags), (archive, name, flags))         \
  X(void, zip_discard, (zip_t * archive), (archive))                                                                  \
  X(zip_int64_t, zip_error_to_data, (const zip_error_t* error, void* data, zip_uint64_t length),                      \
    (error, data, length))                                                                                            \
  X(int, zip_error_code_zip, (const zip_error_t* error), (error))                                                     \
  X(void, zip_error_fini, (zip_error_t * error), (error))                                                             \
  X(void, zip_error_init, (zip_error_t * error), (error))                                                             \
  X(const char*, zip_error_strerror, (zip_error_t * error), (error))                                                  \
  X(int, zip_fclose, (zip_file_t * file), (file))                                                                     \
  X(zip_int64_t, zip_file_add, (zip_t * archive, const char* name, zip_source_t* source, zip_flags_t flags),          \
    (archive, name, source, flags))                                                                                   \
  X(zip_error_t*, zip_file_get_error, (zip_file_t * file), (file))                                                    \
  X(int, zip_file_set_dostime,                                                                                        \
    (zip_t * archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date, zip_flags_t flags),                   \
    (archive, index, time, date, flags))                                                                              \
  X(zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags))  \
  X(zip_int64_t, zip_fread, (zip_file_t * file, void* buffer, zip_uint64_t length), (file, buffer, length))           \
  X(zip_error_t*, zip_get_error, (zip_t * archive), (archive))                                                        \
  X(zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags))                         \
  X(zip_t*, zip_open_from_source, (zip_source_t * source, int flags, zip_error_t* error), (source, flags, error))     \
  X(int, zip_set_file_compression, (zip_t * archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t flags),     \
    (archive, index, method, flags))                                                                                  \
  X(zip_source_t*, zip_source_buffer, (zip_t * archive, const void* data, zip_uint64_t length, int free_data),        \
    (archive, data, length, free_data))                                                                               \
  X(zip_source_t*, zip_source_buffer_create,                                                                          \
    (const void* data, zip_uint64_t length, int free_data, zip_error_t* error), (data, length, free_data, error))     \
  X(int, zip_source_close, (zip_source_t * source), (source))                                                         \
  X(void, zip_source_free, (zip_source_t * source), (source))                                                         \
  X(zip_source_t*, zip_source_function, (zip_t * archive, zip_source_callback callback, void* data),                  \
    (archive, callback, data))                                                                                        \
  X(void, zip_source_keep, (zip_source_t * source), (source))                                                         \
  X(int, zip_source_open, (zip_source_t * source), (source))                                                          \
  X(zip_source_t*, zip_source_zip,                                                                                    \
    (zip_t * archive, zip_t * source, zip_uint64_t index, zip_flags_t flags, zip_uint64_t start, zip_int64_t length), \
    (archive, source, index, flags, start, length))                                                                   \
  X(zip_int64_t, zip_source_read, (zip_source_t * source, void* data, zip_uint64_t length), (source, data, length))   \
  X(int, zip_source_stat, (zip_source_t * source, zip_stat_t * stat), (source, stat))                                 \
  X(int, zip_stat_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t * stat),                 \
    (archive, index, flags, stat))                                                                                    \
  X(void, zip_stat_init, (zip_stat_t * stat), (stat))                                                                 \
  X(const char*, zip_strerror, (zip_t * archive), (archive))

QV_LAZY_LIBRARY(libzip, "libzip.so.4", QV_LIBZIP_FUNCTIONS)

extern "C" {
#define QV_LIBZIP_FORWARD(...) QV_LAZY_FORWARD(libzip, __VA_ARGS__)
QV_LIBZIP_FUNCTIONS(QV_LIBZIP_FORWARD)
}

namespace qv::zip {

void load_libzip() { libzip.load(); }

}  // namespace qv::zip
