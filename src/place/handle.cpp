#include "place/handle.h"

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "place/files_impl.h"
#include "place/process_impl.h"
#include "place/ssh_stdio.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "workspace_trust/store.h"

namespace qv {

struct PlaceHandle::State {
  PlaceServices services;
  Place place;
  WorkspaceTrustLease lease;
  std::unique_ptr<PlaceFiles> files;

  const std::string& session_id() const { return place.as_ssh()->connection; }

  SshSessionRegistry& sessions() const {
    if (!services.sessions) throw not_found_error("sessão SSH");
    return *services.sessions;
  }

  // The working folder of a command: the place's folder, or a folder
  // relative to it, or an absolute one.
  std::string cwd_of(const PlaceCommand& command) const {
    const std::string& folder = place.folder();
    if (command.cwd.empty()) return folder;
    if (command.cwd.starts_with('/')) return command.cwd;
    return (folder == "/" ? "" : folder) + "/" + command.cwd;
  }

  StdioProcess start_stdio(const PlaceCommand& command, const CancellationToken& stop) const {
    const std::string cwd = cwd_of(command);
    if (place.is_local()) return local_stdio_process(command, cwd, stop);
    return start_ssh_stdio_process(sessions(), session_id(), place_remote_command_line(command, cwd), stop);
  }
};

PlaceHandle::PlaceHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlaceHandle::PlaceHandle(PlaceHandle&&) noexcept = default;
PlaceHandle& PlaceHandle::operator=(PlaceHandle&&) noexcept = default;
PlaceHandle::~PlaceHandle() = default;

PlaceHandle PlaceHandle::open(const PlaceServices& services, const Place& place) {
  if (!services.trust) throw workspace_untrusted_error();
  WorkspaceTrustStore& store = *services.trust;
  auto state = std::make_unique<State>();
  state->services = services;
  // A profile is looked up once: every later step uses the session it named.
  const Place resolved = resolve_place_session(store, place);
  state->lease = require_place_trust(store, resolved);
  const std::string& folder = state->lease.identity.canonical_path;
  state->place = resolved.with_folder(folder);
  if (state->place.is_local()) {
    state->files = local_place_files(folder);
  } else {
    state->files = sftp_place_files(session_sftp_client(state->sessions(), state->session_id()), folder);
  }
  return PlaceHandle(std::move(state));
}

const Place& PlaceHandle::place() const { return state_->place; }

const WorkspaceTrustLease& PlaceHandle::lease() const { return state_->lease; }

void PlaceHandle::check_trust() const { check_workspace_trust(*state_->services.trust, state_->lease); }

PlaceFiles& PlaceHandle::files() {
  check_trust();
  return *state_->files;
}

PlaceCommandOutput PlaceHandle::run(const PlaceCommand& command, std::optional<std::chrono::milliseconds> timeout,
                                    const CancellationToken& cancel) {
  check_trust();
  // Either the caller or a revocation stops the command.
  const CancellationToken stop = state_->lease.token.child();
  const CancelRegistration forward = cancel.on_cancel([stop] { stop.cancel(); });
  const std::string cwd = state_->cwd_of(command);
  if (state_->place.is_local()) return run_local_command(command, cwd, timeout, stop);
  return run_remote_command(state_->sessions(), state_->session_id(), command, cwd, timeout, stop);
}

std::string PlaceHandle::working_folder(const PlaceCommand& command) const { return state_->cwd_of(command); }

StdioProcess PlaceHandle::start_stdio(const PlaceCommand& command) {
  check_trust();
  return state_->start_stdio(command, state_->lease.token);
}

namespace {

// A revocation cancels the caller's token. The callback reaches that token
// only weakly: were it to hold the last copy, dropping the registration would
// release the token's state while the lease's own is locked.
struct RevocationLink {
  std::shared_ptr<CancellationToken> target;
  CancelRegistration revoked;
};

}  // namespace

StdioProcess PlaceHandle::start_stdio(const PlaceCommand& command, const CancellationToken& stop) {
  check_trust();
  auto link = std::make_shared<RevocationLink>();
  link->target = std::make_shared<CancellationToken>(stop);
  link->revoked = state_->lease.token.on_cancel([weak = std::weak_ptr<CancellationToken>(link->target)] {
    if (const std::shared_ptr<CancellationToken> target = weak.lock()) target->cancel();
  });
  StdioProcess process = state_->start_stdio(command, stop);
  process.keep(std::move(link));
  return process;
}

RemoteCommand PlaceHandle::start_remote(const PlaceCommand& command) {
  check_trust();
  if (state_->place.is_local()) throw internal_error("comando remoto num lugar local");
  return RemoteCommand::start(state_->sessions(), state_->session_id(),
                              place_remote_command_line(command, state_->cwd_of(command)));
}

}  // namespace qv
