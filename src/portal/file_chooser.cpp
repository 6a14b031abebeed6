// One request to the portal runs on the calling thread with a main context
// of its own: a fresh connection to the session bus, a subscription to the
// request's Response signal made before the call (the request's object path
// is known in advance from our handle token), the call itself with the named
// time limit, then a wait for the answer that ends early when the caller
// cancels or the portal leaves the bus. The call may start the portal: an
// installed portal usually runs only once something has asked for it, so
// the bus is let to activate it, and only a bus that has no portal to start
// answers that there is none.
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "portal/file_chooser.h"

namespace qv::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// The codes of a request's Response signal.
constexpr guint32 kResponseChosen = 0;
constexpr guint32 kResponseCancelled = 1;
constexpr guint32 kResponseEnded = 2;

constexpr std::string_view kNoPortal =
    "Nenhum seletor de arquivos do desktop respondeu (portal org.freedesktop.portal.FileChooser). "
    "Instale xdg-desktop-portal e um backend, como xdg-desktop-portal-gtk.";
constexpr std::string_view kMalformedAnswer = "O seletor de arquivos do desktop respondeu em um formato inesperado: ";

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* value) : p(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
};
void unref_object(GObject* object) { g_object_unref(object); }
void free_error(GError* error) { g_error_free(error); }
void unref_context(GMainContext* context) { g_main_context_unref(context); }
void free_text(gchar* text) { g_free(text); }

std::string handle_token() {
  std::random_device device;
  char token[40];
  std::snprintf(token, sizeof token, "quorvalent_%08x%08x", device(), device());
  return token;
}

// The Request object the portal will make for this sender and token.
std::string request_path(const char* unique_name, const std::string& token) {
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

GVariant* filter_variant(const FileFilter& filter) {
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const std::string& pattern : filter.patterns) g_variant_builder_add(&patterns, "(us)", 0u, pattern.c_str());
  return g_variant_new("(sa(us))", filter.name.c_str(), &patterns);
}

GVariant* options_of(const FileChooserRequest& request, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (request.kind == FileChooserRequest::Kind::Open) {
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multiple));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(request.directory));
  }
  if (!request.filters.empty()) {
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    for (const FileFilter& filter : request.filters) g_variant_builder_add_value(&filters, filter_variant(filter));
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
  }
  if (request.current_folder) {
    // A byte string ending in NUL, as the portal takes folder names.
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.current_folder->c_str()));
  }
  if (request.kind == FileChooserRequest::Kind::Save && request.current_name) {
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.current_name->c_str()));
  }
  return g_variant_builder_end(&options);
}

struct Exchange {
  GMainContext* context = nullptr;
  bool call_done = false;
  std::optional<std::string> call_error;
  bool answered = false;
  // Set when the answer was not of the portal's shape.
  std::optional<std::string> answer_error;
  guint32 response = 2;
  std::vector<std::string> uris;
  // The portal's unique name while it is on the bus; only it may answer.
  std::string portal_owner;
  bool portal_gone = false;
  bool cancelled = false;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (exchange->answered || !sender || exchange->portal_owner != sender) return;
  // Only an answer of the shape the portal documents is read; anything else
  // from the portal ends the request as a failure rather than being read as
  // if it had that shape.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    exchange->answer_error = std::string(kMalformedAnswer) + g_variant_get_type_string(parameters);
    exchange->answered = true;
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &exchange->response, &results);
  if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** list = g_variant_get_strv(uris, &count);
    for (gsize i = 0; i < count; ++i) exchange->uris.emplace_back(list[i]);
    g_free(list);
    g_variant_unref(uris);
  }
  g_variant_unref(results);
  exchange->answered = true;
}

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  exchange->call_done = true;
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  Owned<GError, free_error> owned(error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    exchange->cancelled = true;
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    exchange->call_error = std::string(kNoPortal) + " (sem resposta do portal a tempo)";
  } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    exchange->call_error = std::string(kNoPortal);
  } else {
    exchange->call_error = std::string("O seletor de arquivos do desktop falhou: ") + error->message;
  }
}

void on_portal_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->portal_owner = owner;
  exchange->portal_gone = false;
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->portal_owner.clear();
  exchange->portal_gone = true;
}

gboolean on_cancel_fd(gpointer data) {
  static_cast<Exchange*>(data)->cancelled = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::vector<std::string>> choose_files(const FileChooserRequest& request,
                                                     const CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::nullopt;
  Owned<GMainContext, unref_context> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context.get()};

  GError* raw_error = nullptr;
  Owned<gchar, free_text> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  if (!address.get()) {
    Owned<GError, free_error> error(raw_error);
    throw PortalError(std::string(kNoPortal) + " (sem barramento de sessão: " + error.get()->message + ")");
  }
  auto* connection = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error);
  if (!connection) {
    Owned<GError, free_error> error(raw_error);
    throw PortalError(std::string(kNoPortal) + " (barramento de sessão inacessível: " + error.get()->message + ")");
  }
  Owned<GObject, unref_object> owned_connection(G_OBJECT(connection));

  Exchange exchange;
  exchange.context = context.get();
  const std::string token = handle_token();
  const std::string path = request_path(g_dbus_connection_get_unique_name(connection), token);
  // The answer comes from the portal's unique name, which the name watch
  // follows; answers from anyone else are ignored.
  const guint subscription =
      g_dbus_connection_signal_subscribe(connection, nullptr, kRequest, "Response", path.c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_response, &exchange, nullptr);
  const guint watch = g_bus_watch_name_on_connection(connection, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_portal_appeared, on_portal_vanished, &exchange, nullptr);
  GSource* cancel_source = g_unix_fd_source_new(cancel.fd(), G_IO_IN);
  // A unix fd source calls its callback with the fd and condition first;
  // the callback ignores them through a function of the plain source kind.
  g_source_set_callback(cancel_source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                          return on_cancel_fd(data);
                        }),
                        &exchange, nullptr);
  g_source_attach(cancel_source, context.get());
  Owned<GObject, unref_object> call_cancel(G_OBJECT(g_cancellable_new()));

  const bool save = request.kind == FileChooserRequest::Kind::Save;
  const auto limit = kPortalAnswerWait.get();
  g_dbus_connection_call(connection, kPortalName, kPortalPath, kFileChooser, save ? "SaveFile" : "OpenFile",
                         g_variant_new("(ss@a{sv})", request.parent_window.c_str(), request.title.c_str(),
                                       options_of(request, token)),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                         static_cast<gint>(std::max<std::int64_t>(1, limit.count())),
                         G_CANCELLABLE(call_cancel.get()), on_call_finished, &exchange);

  // Once the portal has accepted the call, its leaving the bus ends the wait.
  while (!exchange.answered && !exchange.cancelled && !exchange.call_error &&
         !(exchange.call_done && exchange.portal_gone)) {
    g_main_context_iteration(context.get(), TRUE);
  }
  // A call still waiting for its reply is dropped before its callback's
  // data goes away.
  if (!exchange.call_done) {
    g_cancellable_cancel(G_CANCELLABLE(call_cancel.get()));
    while (!exchange.call_done) g_main_context_iteration(context.get(), TRUE);
  }
  if (exchange.cancelled && !exchange.answered && exchange.call_done && !exchange.call_error) {
    // Closes the dialog the user still sees, and waits (briefly) for the
    // portal to say it is gone, so a cancelled chooser is not left on screen
    // behind the answer. A portal that has already dropped the request
    // answers with an error, which changes nothing here.
    GVariant* closed = g_dbus_connection_call_sync(connection, kPortalName, path.c_str(), kRequest, "Close", nullptr,
                                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (closed) g_variant_unref(closed);
  }
  g_source_destroy(cancel_source);
  g_source_unref(cancel_source);
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  // Pending callbacks of this context are run out before it goes.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }

  if (exchange.answer_error) throw PortalError(*exchange.answer_error);
  if (exchange.answered) {
    // 1 is the chooser's Cancel button; 2 is a chooser dismissed in another
    // way (GTK's answers Esc and the window's close button so). Either is
    // the user declining to choose.
    if (exchange.response == kResponseCancelled || exchange.response == kResponseEnded) return std::nullopt;
    if (exchange.response != kResponseChosen) {
      throw PortalError("O seletor de arquivos do desktop foi encerrado sem uma escolha.");
    }
    std::vector<std::string> paths;
    for (const std::string& uri : exchange.uris) {
      const auto local = local_path_of_uri(uri);
      if (!local) throw PortalError("O seletor de arquivos devolveu um endereço que não é um arquivo local: " + uri);
      paths.push_back(*local);
    }
    return paths;
  }
  if (exchange.call_error) throw PortalError(*exchange.call_error);
  if (exchange.cancelled) return std::nullopt;
  throw PortalError("O seletor de arquivos do desktop saiu do barramento sem responder.");
}

}  // namespace qv::portal
