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
#include "json/codec_fwd.h"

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
struct qv::json::Codec<qv::ProfileKind> : qv::json::Declared<qv::ProfileKind> {};
QV_JSON_DECLARED(qv::ProfileKind)

template <>
struct qv::json::Codec<qv::AuthMethod> : qv::json::Declared<qv::AuthMethod> {};
QV_JSON_DECLARED(qv::AuthMethod)

template <>
struct qv::json::Codec<qv::Environment> : qv::json::Declared<qv::Environment> {};
QV_JSON_DECLARED(qv::Environment)

template <>
struct qv::json::Codec<qv::DbEngine> : qv::json::Declared<qv::DbEngine> {};
QV_JSON_DECLARED(qv::DbEngine)

template <>
struct qv::json::Codec<qv::DbTlsMode> : qv::json::Declared<qv::DbTlsMode> {};
QV_JSON_DECLARED(qv::DbTlsMode)

template <>
struct qv::json::Codec<qv::ProfileSecretKind> : qv::json::Declared<qv::ProfileSecretKind> {};
QV_JSON_DECLARED(qv::ProfileSecretKind)

template <>
struct qv::json::Codec<qv::Profile> : qv::json::Declared<qv::Profile> {};
QV_JSON_DECLARED(qv::Profile)

// A secret argument: read from a JSON string, never written to JSON.
template <>
struct qv::json::Codec<qv::SecretString> {
  static std::string expected() { return "a string"; }
  static qv::SecretString decode(const Node& node);
};

// Only the object form, read in ascending byte order of its keys as the
// shell's argument reader visits them: the first failing value in that order
// decides the rejection.
template <>
struct qv::json::Codec<qv::ProfileInput> {
  static std::string expected() { return "struct ProfileInput"; }
  static qv::ProfileInput decode(const Node& node);
};
