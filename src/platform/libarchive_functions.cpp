// The libarchive functions this program calls, forwarded to the library
// opened on first use.
#include <archive.h>
#include <archive_entry.h>

#include "platform/libarchive.h"
#include "platform/lazy_library.h"

#define QV_LIBARCHIVE_FUNCTIONS(X)                                                                        \
  X(void, archive_entry_free, (struct archive_entry * entry), (entry))                                    \
  X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))                         \
  X(const char*, archive_entry_hardlink, (struct archive_entry * entry), (entry))                         \
  X(const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))                         \
  X(__LA_MODE_T, archive_entry_perm, (struct archive_entry * entry), (entry))                             \
  X(la_int64_t, archive_entry_size, (struct archive_entry * entry), (entry))                              \
  X(int, archive_entry_size_is_set, (struct archive_entry * entry), (entry))                              \
  X(int, archive_entry_sparse_count, (struct archive_entry * entry), (entry))                             \
  X(const char*, archive_entry_symlink, (struct archive_entry * entry), (entry))                          \
  X(struct archive_entry*, archive_entry_new, (void), ())                                                 \
  X(void, archive_entry_set_filetype, (struct archive_entry * entry, unsigned int type), (entry, type))   \
  X(void, archive_entry_set_pathname, (struct archive_entry * entry, const char* name), (entry, name))    \
  X(void, archive_entry_set_perm, (struct archive_entry * entry, __LA_MODE_T perm), (entry, perm))        \
  X(void, archive_entry_set_size, (struct archive_entry * entry, la_int64_t size), (entry, size))         \
  X(const char*, archive_error_string, (struct archive * a), (a))                                         \
  X(int, archive_read_free, (struct archive * a), (a))                                                    \
  X(la_ssize_t, archive_read_data, (struct archive * a, void* buff, size_t size), (a, buff, size))        \
  X(struct archive*, archive_read_new, (void), ())                                                        \
  X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *entry), (a, entry))       \
  X(int, archive_read_open_memory, (struct archive * a, const void* buff, size_t size), (a, buff, size))  \
  X(int, archive_read_support_filter_gzip, (struct archive * a), (a))                                     \
  X(int, archive_read_support_format_tar, (struct archive * a), (a))                                      \
  X(int, archive_read_support_format_zip_seekable, (struct archive * a), (a))                             \
  X(int, archive_write_close, (struct archive * a), (a))                                                  \
  X(la_ssize_t, archive_write_data, (struct archive * a, const void* buff, size_t size), (a, buff, size)) \
  X(int, archive_write_free, (struct archive * a), (a))                                                   \
  X(int, archive_write_header, (struct archive * a, struct archive_entry * entry), (a, entry))            \
  X(struct archive*, archive_write_new, (void), ())                                                       \
  X(int, archive_write_open,                                                                              \
    (struct archive * a, void* client_data, archive_open_callback* open, archive_write_callback* write,   \
     archive_close_callback* close),                                                                      \
    (a, client_data, open, write, close))                                                                 \
  X(int, archive_write_set_bytes_in_last_block, (struct archive * a, int bytes_in_last_block),            \
    (a, bytes_in_last_block))                                                                             \
  X(int, archive_write_set_format_zip, (struct archive * a), (a))

QV_LAZY_LIBRARY(libarchive, "libarchive.so.13", QV_LIBARCHIVE_FUNCTIONS)

extern "C" {
#define QV_LIBARCHIVE_FORWARD(...) QV_LAZY_FORWARD(libarchive, __VA_ARGS__)
QV_LIBARCHIVE_FUNCTIONS(QV_LIBARCHIVE_FORWARD)
}

namespace qv {

void load_libarchive() { libarchive.load(); }

}  // namespace qv
