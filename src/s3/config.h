// The S3 connection of one command: the profile's bucket, region and keys,
// loaded fresh for every command and dropped when it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/secret_string.h"

namespace qv {

class ProfileStore;

// An S3-compatible server that tests run on loopback: requests go to
// `base_url` ("http://127.0.0.1:4568") instead of AWS, the bucket in the path
// or, without `path_style`, in front of the host name. `extra_ca_file` is the
// authority of its TLS certificate. The application never sets one.
struct S3TestEndpoint {
  std::string base_url;
  bool path_style = true;
  std::filesystem::path extra_ca_file;
};

// Never serialised, logged or returned; the texts are taken as stored.
struct S3ConnectionConfig {
  std::string bucket;
  std::string region;
  std::string access_key_id;
  SecretString secret_access_key;
  std::optional<S3TestEndpoint> test_endpoint;
};

// Reads the profile and its secret: the store's not_found for an unknown id;
// validation errors for a profile that is not S3 or lacks its bucket, region
// or Access Key ID (present is enough, even empty), in that order; the
// credential store's error; missing_secret_access_key_error without a secret.
S3ConnectionConfig load_s3_profile(ProfileStore& profiles, std::string_view profile_id);

}  // namespace qv
