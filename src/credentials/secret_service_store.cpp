// The Secret Service backend. The only file that speaks libsecret: each entry
// is an item of the default collection with the attributes "service" (the
// application's service name) and "account", labelled with its target name.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "text/utf8.h"

namespace qv {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.quorvalent.app.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

constexpr const char* kContentType = "text/plain";

// Owns a GError and turns it into the store's failure.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  bool failed() const { return error_ != nullptr; }

  [[noreturn]] void raise(std::string_view operation) {
    std::string text = fmt::format("Secret Service: falha ao {}: {}", operation, error_ ? error_->message : "sem detalhe");
    g_clear_error(&error_);
    throw CredentialStoreFailure(text);
  }

 private:
  GError* error_ = nullptr;
};

class SecretValueRef {
 public:
  explicit SecretValueRef(SecretValue* value) : value_(value) {}
  ~SecretValueRef() {
    // libsecret keeps the bytes in non-swappable memory and clears them here.
    if (value_) secret_value_unref(value_);
  }
  SecretValueRef(const SecretValueRef&) = delete;
  SecretValueRef& operator=(const SecretValueRef&) = delete;
  SecretValue* get() const { return value_; }

 private:
  SecretValue* value_;
};

class SecretServiceCredentialStore : public CredentialStore {
 public:
  std::optional<SecretString> read(const CredentialEntry& entry) override {
    ErrorSlot error;
    const std::string service(kCredentialService);
    SecretValueRef value(secret_password_lookup_binary_sync(credential_schema(), nullptr, error.out(), "service",
                                                            service.c_str(), "account", entry.account.c_str(),
                                                            nullptr));
    if (error.failed()) error.raise("ler a credencial");
    if (!value.get()) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view stored(bytes ? bytes : "", bytes ? length : 0);
    if (!text::is_valid_utf8(stored)) throw CredentialStoreFailure("o valor armazenado não é texto");
    return SecretString(stored);
  }

  void write(const CredentialEntry& entry, const SecretString& secret) override {
    ErrorSlot error;
    const std::string service(kCredentialService);
    SecretValueRef value(secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                          kContentType));
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, entry.target_name.c_str(), value.get(), nullptr,
        error.out(), "service", service.c_str(), "account", entry.account.c_str(), nullptr);
    if (error.failed()) error.raise("gravar a credencial");
    if (!stored) throw CredentialStoreFailure("Secret Service: a credencial não foi gravada");
  }

  void remove(const CredentialEntry& entry) override {
    ErrorSlot error;
    const std::string service(kCredentialService);
    // FALSE without an error means that no item matched: already deleted.
    secret_password_clear_sync(credential_schema(), nullptr, error.out(), "service", service.c_str(), "account",
                               entry.account.c_str(), nullptr);
    if (error.failed()) error.raise("excluir a credencial");
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace qv
