// A place opened for work: resolved once (an SSH profile to its connected
// session, the folder to its canonical path) together with the workspace
// trust lease that allows working there. Everything it offers runs in the
// resolved folder, checks the lease first and stops when the lease is
// revoked: the place's files, commands run to completion and stdio servers.
//
//   PlaceHandle place = PlaceHandle::open(services, Place::local("/src/app"));
//   std::string text = place.files().read("package.json", 1 << 20);
//   StdioProcess server = place.start_stdio({"typescript-language-server", {"--stdio"}});
//   rpc::Connection lsp(std::move(server.stdio), options);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "place/files.h"
#include "place/place.h"
#include "place/process.h"
#include "runtime/cancellation.h"
#include "workspace_trust/lease.h"

namespace qv {

class RemoteCommand;
class SshSessionRegistry;
class WorkspaceTrustStore;

struct PlaceServices {
  std::shared_ptr<WorkspaceTrustStore> trust;
  // Needed for SSH places only.
  std::shared_ptr<SshSessionRegistry> sessions;
};

class PlaceHandle {
 public:
  // Throws AppError: not found for a session or profile with no connected
  // session, the resolution's own errors, workspace_untrusted_error() when
  // the folder is not trusted.
  static PlaceHandle open(const PlaceServices& services, const Place& place);

  PlaceHandle(PlaceHandle&&) noexcept;
  PlaceHandle& operator=(PlaceHandle&&) noexcept;
  ~PlaceHandle();

  // The place as resolved: a local canonical folder, or the session id (never
  // a profile) and the canonical server folder.
  const Place& place() const;
  const WorkspaceTrustLease& lease() const;
  // Throws workspace_untrusted_error() once the lease is no longer current.
  void check_trust() const;

  PlaceFiles& files();

  // The folder `command` runs in: the place's folder, a folder relative to
  // it, or the command's absolute one.
  std::string working_folder(const PlaceCommand& command) const;

  // Runs the command to its end, collecting both streams apart. After
  // `timeout`, when `cancel` fires or when the lease is revoked, the whole
  // process group is killed and what was read so far is returned.
  PlaceCommandOutput run(const PlaceCommand& command, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                         const CancellationToken& cancel = CancellationToken());

  // Starts a stdio server; a revoked lease stops it. A local program that
  // cannot be started throws PlaceStartError.
  StdioProcess start_stdio(const PlaceCommand& command);
  // The same, stopped as well when `stop` is cancelled (a revocation cancels
  // `stop`).
  StdioProcess start_stdio(const PlaceCommand& command, const CancellationToken& stop);

  // An SSH place only: starts the command on the place's session and leaves
  // its channel to the caller, who reads its streams and exit status and
  // stops it. Throws AppError; an internal error for a local place.
  RemoteCommand start_remote(const PlaceCommand& command);

 private:
  struct State;
  explicit PlaceHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An SSH place named by a profile, named instead by the connected session
// the profile resolves to; any other place unchanged.
Place resolve_place_session(WorkspaceTrustStore& store, const Place& place);
// The identity of a place's folder (see resolve_workspace_identity): a local
// folder against this machine, an SSH folder through its session (a profile
// first to its connected session, whose recorded profile must match).
WorkspaceIdentity resolve_place_identity(WorkspaceTrustStore& store, const Place& place);
// Resolves the place and acquires a lease for it. `session`, when given,
// receives the SSH session the place was resolved on (none for a local
// place), so that later work runs on that session instead of looking the
// profile up again.
WorkspaceTrustLease require_place_trust(WorkspaceTrustStore& store, const Place& place,
                                        std::optional<std::string>* session = nullptr);

}  // namespace qv
