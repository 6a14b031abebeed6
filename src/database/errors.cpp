#include "database/errors.h"

namespace qv {

AppError map_database_error(const DbError& failure) {
  switch (failure.cause) {
    case DbErrorCase::Configuration:
      return validation_error(
          "A configuração da conexão é inválida. Revise o modo TLS e os arquivos de certificado.");
    case DbErrorCase::Database: {
      if (!failure.server) break;
      AppError error = validation_error(failure.server->message);
      error.database_code = failure.server->code;
      if (failure.server->sql_state && !failure.server->sql_state->empty()) error.sql_state = failure.server->sql_state;
      error.statement_position = failure.server->position;
      return error;
    }
    case DbErrorCase::Io:
      return validation_error("Não foi possível alcançar o servidor de banco. Verifique host, porta e rede.");
    case DbErrorCase::Tls:
      return validation_error(
          "A conexão TLS falhou. Verifique o modo TLS, o certificado CA e o hostname do servidor.");
    case DbErrorCase::RowNotFound:
      return not_found_error("registro");
    case DbErrorCase::PoolTimedOut:
      return timeout_error();
    case DbErrorCase::TooLarge:
      return validation_error("A resposta do servidor de banco é grande demais.");
    case DbErrorCase::PoolClosed:
    case DbErrorCase::Other:
      break;
  }
  return validation_error("Não foi possível concluir a operação no banco de dados.");
}

}  // namespace qv
