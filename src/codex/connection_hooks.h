// What a conversation needs of the connection chosen as its context, given
// by the areas that own those connections: whether the window has it open,
// what it has open there, the trusted server folder the agent works in, and
// the files on which a turn's recorded changes are put back. Conversations
// know none of these areas; a hook no area gave is an internal error when a
// conversation needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace_trust/lease.h"

namespace qv {

class KeyedLocks;
class WorkspaceTrustStore;

// A text file on a connection's server as a recorded change is checked and
// put back on it. Every method throws the AppError of the layer it runs on,
// unchanged (not_found for a missing file).
class CodexRemoteFiles {
 public:
  struct Text {
    std::string content;
    std::string content_hash;
  };

  virtual ~CodexRemoteFiles() = default;
  virtual Text read(const std::string& path) = 0;
  virtual void remove(const std::string& path) = 0;
  // Creates the file empty; fails when it already exists.
  virtual void create_exclusive(const std::string& path) = 0;
  // Replaces the content when the file still has `expected_hash`, queued on
  // the path's lock in `saves` behind the editor's saves.
  virtual void save_checked(KeyedLocks& saves, const std::string& path, std::string_view text,
                            std::string_view expected_hash) = 0;
};

struct CodexConnectionHooks {
  // The connected SSH session of the profile that the window opened; none
  // when it has none.
  std::function<std::optional<std::string>(const std::string& window, const std::string& profile_id)> ssh_session;
  // The trust lease of a server folder on that session.
  std::function<WorkspaceTrustLease(WorkspaceTrustStore& trust, const std::string& session, const std::string& root)>
      ssh_folder_lease;
  // The files of the window's SSH connection of the profile; throws the
  // refusal telling the user to connect it.
  std::function<std::shared_ptr<CodexRemoteFiles>(const std::string& window, const std::string& profile_id)>
      ssh_files;
  // The database the window's connection of a database profile has open;
  // none when the window has not connected it.
  std::function<std::optional<std::string>(const std::string& window, const std::string& profile_id)>
      active_database;
};

}  // namespace qv
