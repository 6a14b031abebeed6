// Checks on a ProfileInput before it is stored: the required fields of each
// kind, port, keep-alive interval, CA file, marker colour and the ProxyJump
// reference. They change nothing and throw the first failing rule's AppError
// (kind validation, except the store's not_found for a missing jump host).
#pragma once

#include <optional>
#include <string_view>

#include "errors/app_error.h"
#include "profiles/profile.h"

namespace qv {

class ProfileStore;

void validate_profile_input(const ProfileInput& input);

// The jump host named by sshProxyProfileId: only on SSH profiles, never the
// profile itself (`own_id`, absent on create), an existing SSH profile, and
// never a chain of jump hosts that comes back to the profile or loops.
void validate_proxy_jump(ProfileStore& store, std::optional<std::string_view> own_id, const ProfileInput& input);

// Only the loop part of validate_proxy_jump, for imports, which accept a jump
// host that does not exist (yet).
void reject_proxy_jump_cycle(ProfileStore& store, std::optional<std::string_view> own_id, const ProfileInput& input);

AppError missing_ca_file_error();
AppError missing_secret_access_key_error();

// True when the text is absent or only Unicode white space.
bool is_blank(const std::optional<std::string>& text);

}  // namespace qv
