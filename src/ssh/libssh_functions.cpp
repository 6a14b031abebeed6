// The libssh functions this program calls, forwarded to the library opened
// on first use.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/lazy_library.h"
#include "ssh/libssh.h"

#define QV_LIBSSH_FUNCTIONS(X)                                                                                \
  X(int, ssh_blocking_flush, (ssh_session session, int timeout), (session, timeout))                          \
  X(int, ssh_channel_change_pty_size, (ssh_channel channel, int cols, int rows), (channel, cols, rows))       \
  X(void, ssh_channel_free, (ssh_channel channel), (channel))                                                 \
  X(int, ssh_channel_is_closed, (ssh_channel channel), (channel))                                             \
  X(ssh_channel, ssh_channel_new, (ssh_session session), (session))                                           \
  X(int, ssh_channel_open_forward,                                                                            \
    (ssh_channel channel, const char* remotehost, int remoteport, const char* sourcehost, int localport),     \
    (channel, remotehost, remoteport, sourcehost, localport))                                                 \
  X(int, ssh_channel_open_session, (ssh_channel channel), (channel))                                          \
  X(int, ssh_channel_poll, (ssh_channel channel, int is_stderr), (channel, is_stderr))                        \
  X(int, ssh_channel_read_timeout,                                                                            \
    (ssh_channel channel, void* dest, uint32_t count, int is_stderr, int timeout_ms),                         \
    (channel, dest, count, is_stderr, timeout_ms))                                                            \
  X(int, ssh_channel_request_exec, (ssh_channel channel, const char* cmd), (channel, cmd))                    \
  X(int, ssh_channel_request_pty_size, (ssh_channel channel, const char* term, int cols, int rows),           \
    (channel, term, cols, rows))                                                                              \
  X(int, ssh_channel_request_shell, (ssh_channel channel), (channel))                                         \
  X(int, ssh_channel_request_subsystem, (ssh_channel channel, const char* subsystem), (channel, subsystem))   \
  X(int, ssh_channel_send_eof, (ssh_channel channel), (channel))                                              \
  X(int, ssh_channel_write, (ssh_channel channel, const void* data, uint32_t len), (channel, data, len))      \
  X(int, ssh_connect, (ssh_session session), (session))                                                       \
  X(void, ssh_disconnect, (ssh_session session), (session))                                                   \
  X(int, ssh_event_add_fd,                                                                                    \
    (ssh_event event, socket_t fd, short events, ssh_event_callback cb, void* userdata),                      \
    (event, fd, events, cb, userdata))                                                                        \
  X(int, ssh_event_add_session, (ssh_event event, ssh_session session), (event, session))                     \
  X(int, ssh_event_dopoll, (ssh_event event, int timeout), (event, timeout))                                  \
  X(void, ssh_event_free, (ssh_event event), (event))                                                         \
  X(ssh_event, ssh_event_new, (void), ())                                                                     \
  X(int, ssh_event_remove_fd, (ssh_event event, socket_t fd), (event, fd))                                    \
  X(int, ssh_event_remove_session, (ssh_event event, ssh_session session), (event, session))                  \
  X(void, ssh_free, (ssh_session session), (session))                                                         \
  X(const char*, ssh_get_error, (void* error), (error))                                                       \
  X(socket_t, ssh_get_fd, (ssh_session session), (session))                                                   \
  X(int, ssh_get_server_publickey, (ssh_session session, ssh_key* key), (session, key))                       \
  X(int, ssh_get_status, (ssh_session session), (session))                                                    \
  X(int, ssh_init, (void), ())                                                                                \
  X(int, ssh_is_connected, (ssh_session session), (session))                                                  \
  X(void, ssh_key_free, (ssh_key key), (key))                                                                 \
  X(ssh_session, ssh_new, (void), ())                                                                         \
  X(int, ssh_options_set, (ssh_session session, enum ssh_options_e type, const void* value),                  \
    (session, type, value))                                                                                   \
  X(int, ssh_pki_export_pubkey_base64, (const ssh_key key, char** b64_key), (key, b64_key))                   \
  X(int, ssh_pki_import_privkey_base64,                                                                       \
    (const char* b64_key, const char* passphrase, ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey), \
    (b64_key, passphrase, auth_fn, auth_data, pkey))                                                          \
  X(int, ssh_remove_channel_callbacks, (ssh_channel channel, ssh_channel_callbacks cb), (channel, cb))        \
  X(int, ssh_send_keepalive, (ssh_session session), (session))                                                \
  X(int, ssh_set_agent_socket, (ssh_session session, socket_t fd), (session, fd))                             \
  X(void, ssh_set_blocking, (ssh_session session, int blocking), (session, blocking))                         \
  X(int, ssh_set_channel_callbacks, (ssh_channel channel, ssh_channel_callbacks cb), (channel, cb))           \
  X(void, ssh_set_counters, (ssh_session session, ssh_counter scounter, ssh_counter rcounter),                \
    (session, scounter, rcounter))                                                                            \
  X(void, ssh_string_free_char, (char* s), (s))                                                               \
  X(int, ssh_userauth_agent, (ssh_session session, const char* username), (session, username))                \
  X(int, ssh_userauth_password, (ssh_session session, const char* username, const char* password),            \
    (session, username, password))                                                                            \
  X(int, ssh_userauth_publickey, (ssh_session session, const char* username, const ssh_key privkey),          \
    (session, username, privkey))

QV_LAZY_LIBRARY(libssh, "libssh.so.4", QV_LIBSSH_FUNCTIONS)

extern "C" {
#define QV_LIBSSH_FORWARD(...) QV_LAZY_FORWARD(libssh, __VA_ARGS__)
QV_LIBSSH_FUNCTIONS(QV_LIBSSH_FORWARD)
}

namespace qv {

void load_libssh() { libssh.load(); }

}  // namespace qv
