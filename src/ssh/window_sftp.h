// The SFTP client of the session a window opened for an SSH profile, as the
// agent's work on that server reaches it.
#pragma once

#include <memory>
#include <string>

#include "ssh/sftp_client.h"

namespace qv {

class ProfileStore;
class SshSessionRegistry;

// The profile must be an SSH connection the window has open (its host key
// confirmed); otherwise the validation error telling the user to connect it.
// Throws AppError.
std::shared_ptr<SftpClient> ensure_ssh_profile_for_agent(const std::shared_ptr<ProfileStore>& profiles,
                                                         const std::shared_ptr<SshSessionRegistry>& sessions,
                                                         const std::string& window, const std::string& profile_id);

}  // namespace qv
