#include "remote_search/remote_search.h"

#include <fmt/format.h>

#include <unordered_set>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "remote_search/collector.h"
#include "remote_search/grep_lines.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_events.h"
#include "remote_search/remote_exec.h"
#include "remote_search/sftp_engine.h"
#include "runtime/deadline.h"
#include "runtime/sync.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "text/unicode.h"
#include "workspace_search/matcher.h"

namespace qv {
namespace {

constexpr std::string_view kLimitMessage = "O limite de resultados foi atingido; os resultados são parciais.";
constexpr std::string_view kLimitDiagnostic = "A busca foi truncada pelo limite configurado de resultados.";
constexpr std::string_view kGitGrepNotice = "rg indisponivel; resultados limitados ao indice Git.";

bool is_canceled(const AppError& error) { return error.kind == AppErrorKind::Canceled; }

std::string_view failure_message(WorkspaceSearchErrorCategory category) {
  switch (category) {
    case WorkspaceSearchErrorCategory::RootNotFound: return "A pasta do workspace não existe mais.";
    case WorkspaceSearchErrorCategory::PermissionDenied: return "Sem permissão para pesquisar em parte do workspace.";
    case WorkspaceSearchErrorCategory::SshDisconnected: return "A conexão foi interrompida durante a pesquisa.";
    case WorkspaceSearchErrorCategory::Timeout: return "A pesquisa excedeu o limite de tempo.";
    case WorkspaceSearchErrorCategory::InvalidRegex: return "A expressão regular é inválida.";
    default: return "A pesquisa não pôde ser concluída corretamente.";
  }
}

struct EngineResult {
  RemoteEngineVerdict verdict;
  WorkspaceSearchStats stats;
  std::optional<std::uint32_t> exit_code;
};

class RemoteSearchTask {
 public:
  explicit RemoteSearchTask(RemoteSearchJob& job) : job_(job), token_(job.registration.token) {}

  void run() {
    try {
      run_phases();
    } catch (const AppError& error) {
      send_failure(error);
    } catch (const std::exception& failure) {
      send_failure(internal_error(fmt::format("falha na pesquisa remota: {}", failure.what())));
    }
  }

 private:
  void run_phases() {
    started_ = std::chrono::steady_clock::now();
    const RemoteSearchEngine engine = choose_engine();
    send_started(engine);
    search_buffers();
    EngineResult result;
    if (engine == RemoteSearchEngine::Sftp) {
      result = run_sftp();
    } else {
      result = run_command_engine(engine);
      if (result.verdict.outcome == RemoteEngineOutcome::Failed && engine != RemoteSearchEngine::Ripgrep) {
        result = run_sftp();
      }
    }
    send_final(result);
  }

  RemoteSearchEngine choose_engine() {
    if (!job_.lease) return RemoteSearchEngine::Sftp;
    RemoteSearchEngine engine;
    if (auto cached = cached_remote_engine(*job_.engines, job_.scope, job_.session_id, job_.search_root)) {
      engine = *cached;
    } else {
      engine = probe_engine();
      remember_remote_engine(*job_.engines, job_.scope, job_.session_id, job_.search_root, engine);
    }
    const bool needs_own_matcher = job_.options.regex || job_.options.multiline ||
                                   job_.query.find_first_of("\r\n") != std::string::npos;
    if (engine != RemoteSearchEngine::Ripgrep && needs_own_matcher) return RemoteSearchEngine::Sftp;
    return engine;
  }

  RemoteSearchEngine probe_engine() {
    const std::string line = build_remote_engine_probe_line(job_.search_root);
    try {
      const SshExecOutput output = run_remote_search_command(
          *job_.sessions, RemoteExecRequest{job_.scope, line, kRemoteEngineProbeLimit.get(), token_, {}});
      return remote_engine_from_probe_output(output.stdout_text);
    } catch (const AppError& error) {
      if (is_canceled(error)) throw;
      // A probe that could not run leaves the walk over SFTP, which needs
      // nothing on the server.
      return RemoteSearchEngine::Sftp;
    }
  }

  void send_started(RemoteSearchEngine engine) {
    WorkspaceSearchEvent event =
        new_workspace_search_event(job_.identity, job_.request_id, job_.generation, WorkspaceSearchEventKind::Started);
    event.engine = std::string(remote_search_engine_label(engine));
    if (engine == RemoteSearchEngine::GitGrep) event.message = std::string(kGitGrepNotice);
    if (job_.emit) job_.emit(event);
  }

  void search_buffers() {
    for (const SearchBufferSnapshot& buffer : job_.buffers) {
      if (buffer.dirty) buffer_paths_.insert(normalize_remote_path(buffer.path));
    }
    for (const SearchBufferSnapshot& buffer : job_.buffers) {
      if (!buffer.dirty) continue;
      if (token_.is_cancelled()) throw search_canceled_error();
      const std::string relative = relative_to_remote_root(job_.search_root, buffer.path);
      std::vector<WorkspaceSearchMatch> matches = search_text_matches(
          buffer.path, relative, buffer.content, WorkspaceEntrySource::UnsavedBuffer, job_.query, job_.options);
      buffer_stats_.files_scanned += 1;
      buffer_stats_.matches += matches.size();
      emit_search_batch_event(job_.emit, job_.identity, job_.request_id, job_.generation, std::move(matches));
    }
  }

  std::string command_line(RemoteSearchEngine engine) const {
    switch (engine) {
      case RemoteSearchEngine::Ripgrep: return build_remote_rg_command(job_.search_root, job_.query, job_.options);
      case RemoteSearchEngine::GitGrep:
        return build_remote_git_grep_command(job_.search_root, job_.query, job_.options);
      default: return build_remote_find_grep_command(job_.search_root, job_.query, job_.options);
    }
  }

  // The rg and grep engines: the command's run read into a verdict. A failed
  // command without any match throws its error.
  EngineResult run_command_engine(RemoteSearchEngine engine) {
    // Its own token, so that reaching the result limit can stop the command
    // without that counting as the user's cancellation.
    const CancellationToken command_token = token_.child();
    Guarded<RemoteSearchCollector> collector(
        "lock do coletor remoto envenenado",
        new_remote_search_collector(job_.emit, job_.request_id, job_.generation, job_.identity, engine, job_.query,
                                    job_.options, remote_result_limit(job_.options), buffer_paths_));
    collector.lock()->on_limit_reached = [command_token] { command_token.cancel(); };

    const std::string line = command_line(engine);
    std::optional<SshExecOutput> output;
    std::optional<AppError> failure;
    try {
      output = run_remote_search_command(
          *job_.sessions, RemoteExecRequest{job_.scope, line, kRemoteSearchCommandLimit.get(), command_token,
                                            [&collector](std::string_view chunk) {
                                              try {
                                                push_remote_output(*collector.lock(), chunk);
                                              } catch (const LockPoisoned&) {
                                              }
                                            }});
    } catch (const AppError& error) {
      failure = error;
    }

    EngineResult result;
    try {
      auto guard = collector.lock();
      finish_remote_output(*guard);
      result.stats = guard->stats;
    } catch (const LockPoisoned&) {
      throw internal_error("parser remoto indisponivel");
    }

    const bool stopped_at_limit =
        failure && is_canceled(*failure) && result.stats.limit_reached && !token_.is_cancelled();
    if (failure && !stopped_at_limit) {
      if (result.stats.matches + buffer_stats_.matches == 0) throw *failure;
      // A cancellation that cuts a run short after matches counts as UNKNOWN.
      const WorkspaceSearchErrorCategory category = search_error_category(*failure);
      result.verdict.outcome = RemoteEngineOutcome::Partial;
      result.verdict.error_category = category;
      result.verdict.message = std::string(failure_message(category));
      result.verdict.diagnostic = std::string(search_error_diagnostic(category));
      return result;
    }
    if (stopped_at_limit) {
      // We closed the command ourselves once the limit was met: a complete
      // answer up to the limit, reported by the limit rule of send_final.
      result.verdict.outcome = RemoteEngineOutcome::Completed;
      return result;
    }
    // The limit alone is not a failure of the engine (only dropped output
    // is): it is reported by the limit rule of send_final, not as an
    // unexplained partial run.
    result.verdict = classify_remote_engine_failure(
        output->exit_code ? std::optional<std::int64_t>(*output->exit_code) : std::nullopt, output->stderr_text,
        result.stats.matches, output->truncated);
    result.exit_code = output->exit_code;
    return result;
  }

  EngineResult run_sftp() {
    SftpSearchInputs inputs{job_.emit,          job_.identity, job_.request_id,   job_.generation,
                            job_.sessions,      job_.session_id, job_.search_root, job_.query,
                            job_.options,       token_,        buffer_paths_,     remote_result_limit(job_.options)};
    EngineResult result;
    result.stats = run_sftp_progressive_search(inputs);
    result.verdict.outcome = RemoteEngineOutcome::Completed;
    result.exit_code = 0;
    return result;
  }

  void send_final(EngineResult& result) {
    WorkspaceSearchStats totals = result.stats;
    totals.matches += buffer_stats_.matches;
    totals.files_scanned += buffer_stats_.files_scanned;
    totals.truncated = result.stats.truncated || result.stats.limit_reached;
    totals.duration_ms = elapsed_ms(started_);

    RemoteEngineVerdict& verdict = result.verdict;
    if (verdict.outcome == RemoteEngineOutcome::Failed && totals.matches > 0) {
      verdict.outcome = RemoteEngineOutcome::Partial;
    }
    if (verdict.outcome == RemoteEngineOutcome::Completed && totals.limit_reached) {
      verdict.outcome = RemoteEngineOutcome::Partial;
      verdict.message = std::string(kLimitMessage);
      verdict.diagnostic = std::string(kLimitDiagnostic);
      verdict.error_category = WorkspaceSearchErrorCategory::Unknown;
    }
    job_.sessions->performance->record("workspace.search.remote", totals.duration_ms, totals.files_scanned,
                                       totals.matches, totals.limit_reached ? 1 : 0);

    SearchStatus status;
    switch (verdict.outcome) {
      case RemoteEngineOutcome::Completed:
      case RemoteEngineOutcome::NoMatch:
        status.kind = totals.matches > 0 ? WorkspaceSearchEventKind::Completed : WorkspaceSearchEventKind::NoMatch;
        break;
      case RemoteEngineOutcome::Partial: status.kind = WorkspaceSearchEventKind::Partial; break;
      case RemoteEngineOutcome::Failed: status.kind = WorkspaceSearchEventKind::Error; break;
    }
    status.stats = totals;
    status.message = verdict.message;
    status.diagnostic = verdict.diagnostic;
    status.exit_code = result.exit_code;
    status.error_category = verdict.error_category;
    emit_search_status_event(job_.emit, job_.identity, job_.request_id, job_.generation, status);
  }

  void send_failure(const AppError& error) {
    if (is_canceled(error)) {
      emit_search_status_event(job_.emit, job_.identity, job_.request_id, job_.generation,
                               SearchStatus{WorkspaceSearchEventKind::Canceled});
    } else {
      emit_search_error_event(job_.emit, job_.identity, job_.request_id, job_.generation, error);
    }
  }

  RemoteSearchJob& job_;
  CancellationToken token_;
  std::chrono::steady_clock::time_point started_;
  std::unordered_set<std::string> buffer_paths_;
  WorkspaceSearchStats buffer_stats_;
};

}  // namespace

void run_remote_workspace_search(RemoteSearchJob job) {
  RemoteSearchTask(job).run();
  job.registration.token.cancel();
  job.searches->remove(job.request_id, job.registration);
  job.buffers.clear();
  job.lease.reset();
}

}  // namespace qv
