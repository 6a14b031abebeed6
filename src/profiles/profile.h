// Connection profiles: the enumerations, the stored record `Profile` and the
// argument `ProfileInput` the UI sends to create, edit or import one.
//
// A Profile never holds a secret; its password, passphrase, S3 secret key and
// database password live in the credential store under the profile's id
// (credentials/secrets.h). Both records read and write the JSON forms of
// "profiles.json" and of the UI's commands: camelCase keys, every key always
// written in declaration order, absent values as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/secret_string.h"
#include "credentials/secrets.h"
#include "json/decode.h"

namespace qv {

enum class ProfileKind { Ssh, S3, Database };
enum class AuthMethod { Password, PrivateKey, SshAgent };
enum class Environment { Development, Staging, Production, Local, Test, Other };
enum class DbEngine { Postgres, Mysql, Sqlite };
enum class DbTlsMode { Disable, Prefer, Require, VerifyCa, VerifyFull };

// One connection profile as stored. Each kind uses its own group of fields;
// the fields of the other kinds are kept unchanged and ignored.
struct Profile {
  std::string id;  // random version-4 UUID, never changed
  std::string name;
  ProfileKind kind = ProfileKind::Ssh;
  // SSH; database (PostgreSQL, MySQL)
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  // SSH
  std::optional<AuthMethod> auth_method;
  std::optional<std::string> private_key_path;
  std::optional<std::string> ssh_proxy_profile_id;  // id of the jump-host profile
  bool has_passphrase = false;                      // the key's passphrase is in the credential store
  std::optional<std::string> remote_dir;
  bool keep_alive = false;
  std::uint32_t keep_alive_interval_secs = 0;
  // S3
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  // database
  std::optional<DbEngine> db_engine;
  std::optional<std::string> database;  // database name, or the SQLite file path
  bool db_read_only = false;
  DbTlsMode db_tls_mode = DbTlsMode::Prefer;
  std::optional<std::string> db_ca_certificate_path;
  std::optional<std::string> db_ssh_profile_id;  // SSH profile the connection is tunnelled through
  // all kinds
  std::optional<std::string> last_connected_at;  // RFC 3339, last successful SSH or database connection
  std::optional<std::string> color;              // "#rrggbb"
  std::optional<Environment> environment;
  std::optional<std::string> folder_id;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// What the UI sends for a profile it creates, edits or imports: the edited
// fields plus the three secrets, which only ever go to the credential store.
// It is never stored, logged or returned.
struct ProfileInput {
  std::string name;
  ProfileKind kind = ProfileKind::Ssh;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<AuthMethod> auth_method;
  std::optional<std::string> private_key_path;
  std::optional<std::string> ssh_proxy_profile_id;
  std::optional<SecretString> password;  // SSH password, or the database password of a database profile
  std::optional<SecretString> passphrase;
  std::optional<std::string> remote_dir;
  bool keep_alive = false;
  std::uint32_t keep_alive_interval_secs = 0;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<SecretString> secret_access_key;
  std::optional<DbEngine> db_engine;
  std::optional<std::string> database;
  bool db_read_only = false;
  DbTlsMode db_tls_mode = DbTlsMode::Prefer;
  std::optional<std::string> db_ca_certificate_path;
  std::optional<std::string> db_ssh_profile_id;
  std::optional<std::string> color;
  std::optional<Environment> environment;
};

// A secret field counts as given when it is present and not empty; it is not
// trimmed, so spaces are a secret.
inline bool secret_supplied(const std::optional<SecretString>& secret) { return secret && !secret->empty(); }

}  // namespace qv

template <>
struct qv::json::Codec<qv::ProfileKind> : qv::json::Enum<qv::ProfileKind> {
  static constexpr std::string_view name = "ProfileKind";
  static constexpr std::array variants{
      std::pair{ProfileKind::Ssh, std::string_view("ssh")},
      std::pair{ProfileKind::S3, std::string_view("s3")},
      std::pair{ProfileKind::Database, std::string_view("database")},
  };
};

template <>
struct qv::json::Codec<qv::AuthMethod> : qv::json::Enum<qv::AuthMethod> {
  static constexpr std::string_view name = "AuthMethod";
  static constexpr std::array variants{
      std::pair{AuthMethod::Password, std::string_view("password")},
      std::pair{AuthMethod::PrivateKey, std::string_view("private_key")},
      std::pair{AuthMethod::SshAgent, std::string_view("ssh_agent")},
  };
};

template <>
struct qv::json::Codec<qv::Environment> : qv::json::Enum<qv::Environment> {
  static constexpr std::string_view name = "Environment";
  static constexpr std::array variants{
      std::pair{Environment::Development, std::string_view("development")},
      std::pair{Environment::Staging, std::string_view("staging")},
      std::pair{Environment::Production, std::string_view("production")},
      std::pair{Environment::Local, std::string_view("local")},
      std::pair{Environment::Test, std::string_view("test")},
      std::pair{Environment::Other, std::string_view("other")},
  };
};

template <>
struct qv::json::Codec<qv::DbEngine> : qv::json::Enum<qv::DbEngine> {
  static constexpr std::string_view name = "DbEngine";
  static constexpr std::array variants{
      std::pair{DbEngine::Postgres, std::string_view("postgres")},
      std::pair{DbEngine::Mysql, std::string_view("mysql")},
      std::pair{DbEngine::Sqlite, std::string_view("sqlite")},
  };
};

template <>
struct qv::json::Codec<qv::DbTlsMode> : qv::json::Enum<qv::DbTlsMode> {
  static constexpr std::string_view name = "DbTlsMode";
  static constexpr std::array variants{
      std::pair{DbTlsMode::Disable, std::string_view("disable")},
      std::pair{DbTlsMode::Prefer, std::string_view("prefer")},
      std::pair{DbTlsMode::Require, std::string_view("require")},
      std::pair{DbTlsMode::VerifyCa, std::string_view("verify_ca")},
      std::pair{DbTlsMode::VerifyFull, std::string_view("verify_full")},
  };
};

template <>
struct qv::json::Codec<qv::ProfileSecretKind> : qv::json::Enum<qv::ProfileSecretKind> {
  static constexpr std::string_view name = "ProfileSecretKind";
  static constexpr std::array variants{
      std::pair{ProfileSecretKind::Password, std::string_view("password")},
      std::pair{ProfileSecretKind::Passphrase, std::string_view("passphrase")},
      std::pair{ProfileSecretKind::AwsSecretKey, std::string_view("aws_secret_key")},
      std::pair{ProfileSecretKind::DatabasePassword, std::string_view("database_password")},
  };
};

template <>
struct qv::json::Codec<qv::Profile> : qv::json::Record<qv::Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      Field{"id", &Profile::id},
      Field{"name", &Profile::name},
      Field{"kind", &Profile::kind, kDefaulted},
      Field{"host", &Profile::host},
      Field{"port", &Profile::port},
      Field{"username", &Profile::username},
      Field{"authMethod", &Profile::auth_method},
      Field{"privateKeyPath", &Profile::private_key_path},
      Field{"sshProxyProfileId", &Profile::ssh_proxy_profile_id},
      Field{"hasPassphrase", &Profile::has_passphrase, kDefaulted},
      Field{"remoteDir", &Profile::remote_dir},
      Field{"keepAlive", &Profile::keep_alive, kDefaulted},
      Field{"keepAliveIntervalSecs", &Profile::keep_alive_interval_secs, kDefaulted},
      Field{"bucket", &Profile::bucket},
      Field{"region", &Profile::region},
      Field{"accessKeyId", &Profile::access_key_id},
      Field{"dbEngine", &Profile::db_engine},
      Field{"database", &Profile::database},
      Field{"dbReadOnly", &Profile::db_read_only, kDefaulted},
      Field{"dbTlsMode", &Profile::db_tls_mode, kDefaulted},
      Field{"dbCaCertificatePath", &Profile::db_ca_certificate_path},
      Field{"dbSshProfileId", &Profile::db_ssh_profile_id},
      Field{"lastConnectedAt", &Profile::last_connected_at},
      Field{"color", &Profile::color},
      Field{"environment", &Profile::environment},
      Field{"folderId", &Profile::folder_id},
      Field{"createdAt", &Profile::created_at},
      Field{"updatedAt", &Profile::updated_at},
  };

  // Only the object form: an entry of any other type is refused as a whole.
  static qv::Profile decode(const Node& node) {
    if (!node.value().is_object()) node.invalid_type(expected());
    return Record<qv::Profile>::decode(node);
  }
};

// A secret argument: read from a JSON string, never written to JSON.
template <>
struct qv::json::Codec<qv::SecretString> {
  static std::string expected() { return "a string"; }
  static qv::SecretString decode(const Node& node) {
    if (!node.value().is_string()) node.invalid_type(expected());
    return qv::SecretString(std::string_view(node.value().get_ref<const std::string&>()));
  }
};

// Only the object form, read in ascending byte order of its keys as the
// shell's argument reader visits them: the first failing value in that order
// decides the rejection.
template <>
struct qv::json::Codec<qv::ProfileInput> : qv::json::Record<qv::ProfileInput> {
  static constexpr std::string_view name = "ProfileInput";
  static constexpr auto fields = std::tuple{
      Field{"name", &ProfileInput::name},
      Field{"kind", &ProfileInput::kind},
      Field{"host", &ProfileInput::host},
      Field{"port", &ProfileInput::port},
      Field{"username", &ProfileInput::username},
      Field{"authMethod", &ProfileInput::auth_method},
      Field{"privateKeyPath", &ProfileInput::private_key_path},
      Field{"sshProxyProfileId", &ProfileInput::ssh_proxy_profile_id},
      Field{"password", &ProfileInput::password},
      Field{"passphrase", &ProfileInput::passphrase},
      Field{"remoteDir", &ProfileInput::remote_dir},
      Field{"keepAlive", &ProfileInput::keep_alive, kDefaulted},
      Field{"keepAliveIntervalSecs", &ProfileInput::keep_alive_interval_secs, kDefaulted},
      Field{"bucket", &ProfileInput::bucket},
      Field{"region", &ProfileInput::region},
      Field{"accessKeyId", &ProfileInput::access_key_id},
      Field{"secretAccessKey", &ProfileInput::secret_access_key},
      Field{"dbEngine", &ProfileInput::db_engine},
      Field{"database", &ProfileInput::database},
      Field{"dbReadOnly", &ProfileInput::db_read_only, kDefaulted},
      Field{"dbTlsMode", &ProfileInput::db_tls_mode, kDefaulted},
      Field{"dbCaCertificatePath", &ProfileInput::db_ca_certificate_path},
      Field{"dbSshProfileId", &ProfileInput::db_ssh_profile_id},
      Field{"color", &ProfileInput::color},
      Field{"environment", &ProfileInput::environment},
  };

  static qv::ProfileInput decode(const Node& node);
};
