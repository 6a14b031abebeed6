// The workspace-trust area's view of SSH sessions: the facts each session
// recorded when it was opened, its SFTP channel for resolving folders, and
// the searches git targets need.
#pragma once

#include <memory>

#include "workspace_trust/ssh_identity.h"

namespace qv {

class SshSessionMap;

std::shared_ptr<SshIdentityResolver> make_ssh_identity_resolver(std::shared_ptr<SshSessionMap> sessions);

}  // namespace qv
