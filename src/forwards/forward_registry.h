// Local port forwards: a listener on 127.0.0.1 whose connections are carried
// through "direct-tcpip" channels of the window's connected session of one
// SSH profile, and the database tunnels built on them. A forward follows its
// window's session for the profile: it ends by itself within about a second
// once that session is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/owner_keys.h"
#include "runtime/waits.h"
#include "ssh/records.h"
#include "ssh/session_registry.h"

namespace qv {

inline constexpr std::size_t kMaxForwards = 128;
inline constexpr std::size_t kMaxForwardsPerProfile = 32;
inline constexpr std::size_t kForwardRelayBuffer = 8192;
// How often a listener checks that its session is still connected.
inline constexpr NamedWait kForwardSessionCheck{"forward.session_check", std::chrono::seconds(1)};

struct ForwardEntry {
  std::string owner_window;
  std::string forward_id;
  std::string profile_id;
  std::string remote_host;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  TaskHandle listener;
};

// The forward map and the tunnel map, each behind its own lock. When both
// are held, the forward map's lock is taken first.
class ForwardRegistry {
 public:
  explicit ForwardRegistry(std::shared_ptr<SshSessionRegistry> sessions) : sessions(std::move(sessions)) {}

  const std::shared_ptr<SshSessionRegistry> sessions;

  std::mutex forwards_mutex;
  std::unordered_map<std::string, ForwardEntry> forwards;
  std::mutex tunnels_mutex;
  // (window, database profile) -> forward id
  std::unordered_map<WindowProfileKey, std::string> tunnels;
};

std::shared_ptr<ForwardRegistry> create_forward_registry(std::shared_ptr<SshSessionRegistry> sessions);

// forward_start: validates, binds 127.0.0.1:local_port (0 = any free port)
// and starts the listener. Throws AppError.
ForwardInfo start_local_forward(ForwardRegistry& registry, const std::string& owner_window,
                                const std::string& profile_id, std::uint16_t local_port, std::string_view remote_host,
                                std::uint16_t remote_port);
// forward_list: the window's live forwards of the profile.
std::vector<ForwardInfo> list_local_forwards(ForwardRegistry& registry, const std::string& owner_window,
                                             const std::string& profile_id);
// forward_stop: closes the port; connections already accepted run on.
// permission_denied "túnel de outra janela", not_found "túnel".
void stop_local_forward(ForwardRegistry& registry, const std::string& window_label, const std::string& forward_id);

// Under the forward map's lock, which the caller holds.
void stop_profile_forwards(std::unordered_map<std::string, ForwardEntry>& forwards, const std::string& window_label,
                           const std::string& profile_id);
void stop_window_forwards(std::unordered_map<std::string, ForwardEntry>& forwards, const std::string& window_label);
// Under the tunnel map's lock, which the caller holds.
void forget_window_tunnels(std::unordered_map<WindowProfileKey, std::string>& tunnels, const std::string& window_label);

// Removes the tunnel of the database profile in the window and stops its
// forward; never fails.
void close_database_tunnel(ForwardRegistry& registry, const std::string& window_label,
                           const std::string& database_profile_id);
// Records `forward_id` as the tunnel of the database profile in the window.
void record_database_tunnel(ForwardRegistry& registry, const std::string& window_label,
                            const std::string& database_profile_id, const std::string& forward_id);

// The window-close clean-up: the window's forwards stop and its tunnel
// entries go.
void release_window_forwards(ForwardRegistry& registry, const std::string& window_label);

}  // namespace qv
