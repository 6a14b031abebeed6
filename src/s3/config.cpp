#include "s3/config.h"

#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "profiles/profile_store.h"
#include "profiles/validation.h"

namespace qv {

S3ConnectionConfig load_s3_profile(ProfileStore& profiles, std::string_view profile_id) {
  Profile profile = profiles.get_profile(profile_id);
  if (profile.kind != ProfileKind::S3) throw validation_error("Este perfil não é uma conexão de bucket S3.");
  if (!profile.bucket) throw validation_error("Perfil sem bucket configurado.");
  if (!profile.region) throw validation_error("Perfil sem região configurada.");
  if (!profile.access_key_id) throw validation_error("Perfil sem Access Key ID configurado.");
  std::optional<SecretString> secret =
      get_profile_secret(profiles.credentials(), profile.id, ProfileSecretKind::AwsSecretKey);
  if (!secret) throw missing_secret_access_key_error();
  return S3ConnectionConfig{std::move(*profile.bucket), std::move(*profile.region), std::move(*profile.access_key_id),
                            std::move(*secret), std::nullopt};
}

}  // namespace qv
