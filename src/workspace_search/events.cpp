#include "workspace_search/events.h"

namespace qv {

WorkspaceSearchEvent new_workspace_search_event(const WorkspaceSearchIdentity& identity, std::string_view request_id,
                                                std::uint64_t generation, WorkspaceSearchEventKind kind) {
  WorkspaceSearchEvent event;
  event.request_id = std::string(request_id);
  event.generation = generation;
  event.context_id = identity.context_id;
  event.workspace_root = identity.workspace_root;
  event.query_id = identity.query_id;
  event.kind = kind;
  return event;
}

WorkspaceSearchErrorCategory search_error_category(const AppError& error) {
  switch (error.kind) {
    case AppErrorKind::HostNotFound:
    case AppErrorKind::ConnectionRefused:
    case AppErrorKind::ConnectionInterrupted:
      return WorkspaceSearchErrorCategory::SshDisconnected;
    case AppErrorKind::Timeout:
      return WorkspaceSearchErrorCategory::Timeout;
    case AppErrorKind::PermissionDenied:
      return WorkspaceSearchErrorCategory::PermissionDenied;
    case AppErrorKind::RemoteDirNotFound:
    case AppErrorKind::NotFound:
      return WorkspaceSearchErrorCategory::RootNotFound;
    case AppErrorKind::Validation: {
      std::string lowered = error.message;
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return lowered.find("regex") != std::string::npos ? WorkspaceSearchErrorCategory::InvalidRegex
                                                        : WorkspaceSearchErrorCategory::Unknown;
    }
    default:
      return WorkspaceSearchErrorCategory::Unknown;
  }
}

std::string_view search_error_diagnostic(WorkspaceSearchErrorCategory category) {
  switch (category) {
    case WorkspaceSearchErrorCategory::RootNotFound:
      return "A raiz congelada no início da busca não está acessível.";
    case WorkspaceSearchErrorCategory::PermissionDenied:
      return "O backend recebeu acesso negado sem expor paths ou conteúdo.";
    case WorkspaceSearchErrorCategory::SshDisconnected:
      return "O canal SSH encerrou antes do estado terminal confiável.";
    case WorkspaceSearchErrorCategory::Timeout:
      return "O watchdog encerrou a busca antes da conclusão.";
    case WorkspaceSearchErrorCategory::InvalidRegex:
      return "A expressão foi rejeitada antes de executar o motor remoto.";
    case WorkspaceSearchErrorCategory::RgNotFound:
    case WorkspaceSearchErrorCategory::Unknown:
      break;
  }
  return "Detalhes internos e conteúdo sensível foram omitidos.";
}

WorkspaceSearchEvent search_error_event(const WorkspaceSearchIdentity& identity, std::string_view request_id,
                                        std::uint64_t generation, const AppError& error) {
  WorkspaceSearchEvent event =
      new_workspace_search_event(identity, request_id, generation, WorkspaceSearchEventKind::Error);
  const WorkspaceSearchErrorCategory category = search_error_category(error);
  event.message = error.message;
  event.error_category = category;
  event.diagnostic = std::string(search_error_diagnostic(category));
  return event;
}

}  // namespace qv
