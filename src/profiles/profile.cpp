#include "profiles/profile.h"

#include <algorithm>
#include <vector>

#include "json/declared_forms.h"

namespace qv::json {

qv::SecretString Codec<qv::SecretString>::decode(const Node& node) {
  if (!node.value().is_string()) node.invalid_type(expected());
  return qv::SecretString(std::string_view(node.value().get_ref<const std::string&>()));
}

}  // namespace qv::json

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::Profile> {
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
  struct Form : Record<qv::Profile, JsonForm> {
    static qv::Profile decode(const Node& node) {
      if (!node.value().is_object()) node.invalid_type(expected());
      return Record<qv::Profile, JsonForm>::decode(node);
    }
  };
};

template <>
struct JsonForm<qv::ProfileInput> {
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
};

template <>
struct JsonForm<qv::ProfileKind> {
  using Form = Enum<qv::ProfileKind, JsonForm>;
  static constexpr std::string_view name = "ProfileKind";
  static constexpr std::array variants{
      std::pair{ProfileKind::Ssh, std::string_view("ssh")},
      std::pair{ProfileKind::S3, std::string_view("s3")},
      std::pair{ProfileKind::Database, std::string_view("database")},
  };
};

template <>
struct JsonForm<qv::AuthMethod> {
  using Form = Enum<qv::AuthMethod, JsonForm>;
  static constexpr std::string_view name = "AuthMethod";
  static constexpr std::array variants{
      std::pair{AuthMethod::Password, std::string_view("password")},
      std::pair{AuthMethod::PrivateKey, std::string_view("private_key")},
      std::pair{AuthMethod::SshAgent, std::string_view("ssh_agent")},
  };
};

template <>
struct JsonForm<qv::Environment> {
  using Form = Enum<qv::Environment, JsonForm>;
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
struct JsonForm<qv::DbEngine> {
  using Form = Enum<qv::DbEngine, JsonForm>;
  static constexpr std::string_view name = "DbEngine";
  static constexpr std::array variants{
      std::pair{DbEngine::Postgres, std::string_view("postgres")},
      std::pair{DbEngine::Mysql, std::string_view("mysql")},
      std::pair{DbEngine::Sqlite, std::string_view("sqlite")},
  };
};

template <>
struct JsonForm<qv::DbTlsMode> {
  using Form = Enum<qv::DbTlsMode, JsonForm>;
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
struct JsonForm<qv::ProfileSecretKind> {
  using Form = Enum<qv::ProfileSecretKind, JsonForm>;
  static constexpr std::string_view name = "ProfileSecretKind";
  static constexpr std::array variants{
      std::pair{ProfileSecretKind::Password, std::string_view("password")},
      std::pair{ProfileSecretKind::Passphrase, std::string_view("passphrase")},
      std::pair{ProfileSecretKind::AwsSecretKey, std::string_view("aws_secret_key")},
      std::pair{ProfileSecretKind::DatabasePassword, std::string_view("database_password")},
  };
};

}  // namespace

qv::ProfileInput Codec<qv::ProfileInput>::decode(const Node& node) {
  const Json& value = node.value();
  if (!value.is_object()) node.invalid_type(expected());

  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(JsonForm<qv::ProfileInput>::fields)>>;
  std::array<bool, count> seen{};
  ProfileInput out;
  for (const auto& [key, member] : members) {
    detail::for_each_field(JsonForm<qv::ProfileInput>::fields, [&](const auto& field, auto index) {
      if (field.key != key) return;
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      out.*(field.member) = Codec<M>::decode(Node(*member, node, key));
      seen[index] = true;
    });
  }
  detail::for_each_field(JsonForm<qv::ProfileInput>::fields, [&](const auto& field, auto index) {
    if (!seen[index] && !detail::may_be_absent(field)) node.missing_field(field.key);
  });
  return out;
}

QV_JSON_DEFINE_DECLARED(JsonForm, qv::ProfileKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::AuthMethod)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::Environment)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbEngine)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTlsMode)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ProfileSecretKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::Profile)

}  // namespace qv::json
