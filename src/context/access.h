// Which built-in commands a window may call: the capability grant of the
// program, the resolved access list that follows from it and the manifests,
// and the gate a host asks before it answers any call from a page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/glob.h"
#include "context/permissions.h"
#include "json/json.h"

namespace qv::context {

// Local: the application's own pages. Remote: pages whose URL matches.
struct ExecutionContext {
  bool local = true;
  std::string url_pattern;
};

struct ResolvedEntry {
  std::optional<std::uint64_t> scope_id;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  ExecutionContext context;
};

struct ResolvedScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct ResolvedAccessList {
  std::map<std::string, std::vector<ResolvedEntry>> allowed_commands;
  std::map<std::string, std::vector<ResolvedEntry>> denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;
  // Whether the program's own commands from its own pages are judged too.
  bool app_commands_resolved = false;
};

// One permission of a capability: "group:identifier" (the identifier after
// the last ':'), with scope entries attached to it.
struct PermissionGrant {
  std::string reference;
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<PermissionGrant> permissions;
};

inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kWorkspaceWindowPattern = "workspace-*";
// The two sites the opener may open: the account sign-in site of the agent's
// provider and the git project's site.
inline constexpr std::string_view kSignInSitePattern = "https://auth.openai.com/*";
inline constexpr std::string_view kGitSitePattern = "https://git-scm.com/*";
// The host's own channel-data fetch; it passes without any check.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__CHANNEL__|fetch";

// The grant of the main window and the workspace windows.
Capability default_capability(std::vector<std::string> window_patterns = {std::string(kMainWindowPattern),
                                                                          std::string(kWorkspaceWindowPattern)});

// "plugin:" + group ("core:" dropped) + "|" + command.
std::string command_key(std::string_view group_key, std::string_view command);

// Throws GlobError for a label pattern that does not compile and
// std::invalid_argument for a reference to a missing manifest or permission.
ResolvedAccessList resolve_capabilities(const ManifestMap& manifests, const std::vector<Capability>& capabilities);

struct CallOrigin {
  bool local = true;
  std::string url;  // the page's URL when remote
};

class RuntimeAuthority {
 public:
  RuntimeAuthority(ManifestMap manifests, ResolvedAccessList access)
      : manifests_(std::move(manifests)), access_(std::move(access)) {}

  // The entries that admit the call; empty when it has no access.
  std::vector<const ResolvedEntry*> resolve_access(std::string_view key, std::string_view window_label,
                                                   std::string_view webview_label, const CallOrigin& origin) const;
  const ResolvedScope* command_scope(std::uint64_t id) const;

  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedAccessList& access() const { return access_; }

 private:
  ManifestMap manifests_;
  ResolvedAccessList access_;
};

struct GateDecision {
  enum class Route {
    ChannelFetch,  // the host's own channel-data fetch
    BuiltIn,       // a built-in command the host answers: group and command
    Application,   // one of the program's commands: to the dispatcher
    Refused,       // refusal holds the text to reject the call with
  };
  Route route = Route::Refused;
  std::string refusal;
  std::string group;
  std::string command;
  // The scopes the built-in command receives (open_url: the opener's sites).
  std::vector<const ResolvedScope*> scopes;
};

// What the host does with a call from a page, before answering it.
GateDecision gate_call(const RuntimeAuthority& authority, std::string_view name, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin);

std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

// For an admitted built-in command that has no counterpart on Linux, the
// text the host rejects it with.
std::optional<std::string> unavailable_on_linux(std::string_view key);

// The opener's check of an address against its scopes: nothing when it may
// be opened, else "Not allowed to open url " + the address.
std::optional<std::string> open_url_refusal(std::span<const ResolvedScope* const> scopes, std::string_view url);

}  // namespace qv::context
