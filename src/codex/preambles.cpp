#include "codex/preambles.h"

#include <fmt/format.h>

#include "json/write.h"
#include "profiles/profile.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kApiClientPreamble =
    "CONTEXTO ATIVO DO QUORVALENT\n"
    "Alvo principal: Cliente de API, não o workspace local do runtime.\n"
    "Use api_list_collections e api_get_request para consultar Collections, pastas, requests e ambientes atuais.\n"
    "Criação, edição e exclusão de requests usam as ferramentas api_* e exigem aprovação humana; o envio real também "
    "exige aprovação.\n"
    "Nunca tente obter ou reproduzir secrets: eles permanecem opacos no backend.\n"
    "Acesso local simultâneo permanece disponível: antes de afirmar que não pode ler ou salvar no computador, chame "
    "local_list_roots e use local_list/local_read_text/local_write_text com uma raiz autorizada.";

constexpr std::string_view kLocalAccessParagraph =
    "\nAcesso local simultâneo: disponível. Antes de afirmar que não pode ler ou salvar no computador, chame "
    "local_list_roots e use local_list/local_read_text/local_write_text com uma raiz autorizada; o alvo remoto "
    "continua sendo o contexto principal.";

constexpr std::string_view kSshTemplate =
    "CONTEXTO REMOTO ATIVO DO QUORVALENT\nAlvo principal: conexão SSH/SFTP, não o workspace local do runtime.\nPerfil: "
    "{}\nprofileId obrigatório nas ferramentas: {}\nServidor: {}@{}:{}\nDiretório remoto atual: {}\nEstado SSH: {}";
constexpr std::string_view kS3Template =
    "CONTEXTO REMOTO ATIVO DO QUORVALENT\nAlvo principal: bucket S3, não o workspace local do runtime.\nPerfil: "
    "{}\nprofileId obrigatório nas ferramentas: {}\nBucket: {}\nRegião: {}\nPrefixo atual: {}";
constexpr std::string_view kDatabaseTemplate =
    "CONTEXTO REMOTO ATIVO DO QUORVALENT\nAlvo principal: conexão de banco de dados, não o workspace local do "
    "runtime.\nPerfil: {}\nprofileId obrigatório nas ferramentas: {}\nEngine: {}\nServidor: {}:{}\nBanco ativo: "
    "{}\nEstado: {}\nFerramentas disponíveis: listar bancos/schemas/tabelas/colunas e executar consultas. Se o banco "
    "ativo estiver vazio, liste os bancos; em MySQL/MariaDB qualifique banco.tabela nas consultas.";

constexpr std::string_view kProjectTemplate =
    "INSTRUÇÕES DO PROJETO\nEstas instruções complementam, sem substituir, as políticas do runtime e as "
    "instruções AGENTS/workspace. A solicitação do usuário abaixo tem precedência sobre elas.\n{}\n\n{}";
constexpr std::string_view kAttachedFilesTemplate =
    "ARQUIVOS ANEXADOS PELO USUÁRIO\nLeia e analise estes arquivos locais conforme a solicitação. Eles foram "
    "copiados para a área segura de anexos do Quorvalent:\n{}";
constexpr std::size_t kPreambleTextLimit = 4096;

// The scalar values of valid UTF-8; none for anything else.
std::optional<std::vector<char32_t>> scalars_of(std::string_view utf8) {
  if (!text::is_valid_utf8(utf8)) return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

}  // namespace

std::string_view codex_api_client_preamble() { return kApiClientPreamble; }
std::string_view codex_local_access_paragraph() { return kLocalAccessParagraph; }

std::optional<std::string> sanitize_preamble_text(const std::optional<std::string>& value) {
  if (!value || value->size() > kPreambleTextLimit) return std::nullopt;
  const auto scalars = scalars_of(*value);
  if (!scalars) return std::nullopt;
  for (const char32_t c : *scalars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return *value;
}

std::string json_text_literal(std::string_view value) {
  std::string out;
  json::append_quoted(out, value);
  return out;
}

std::string build_remote_context_preamble(const Profile& profile, bool connected,
                                          const std::optional<std::string>& location) {
  const std::string_view state = connected ? "conectado" : "desconectado";
  std::string body;
  switch (profile.kind) {
    case ProfileKind::Ssh: {
      std::string folder;
      const auto kept = sanitize_preamble_text(location);
      if (kept && !kept->empty()) {
        folder = *kept;
      } else {
        folder = profile.remote_dir.value_or("/");
      }
      body = fmt::format(fmt::runtime(kSshTemplate), json_text_literal(profile.name), json_text_literal(profile.id),
                         json_text_literal(profile.username.value_or("")), json_text_literal(profile.host.value_or("")),
                         profile.port.value_or(22), json_text_literal(folder), state);
      break;
    }
    case ProfileKind::S3: {
      const std::string prefix = sanitize_preamble_text(location).value_or("");
      body = fmt::format(fmt::runtime(kS3Template), json_text_literal(profile.name), json_text_literal(profile.id),
                         json_text_literal(profile.bucket.value_or("")), json_text_literal(profile.region.value_or("")),
                         json_text_literal(prefix));
      break;
    }
    case ProfileKind::Database: {
      std::string_view engine = "desconhecida";
      if (profile.db_engine) {
        switch (*profile.db_engine) {
          case DbEngine::Postgres:
            engine = "Postgres";
            break;
          case DbEngine::Mysql:
            engine = "Mysql";
            break;
          case DbEngine::Sqlite:
            engine = "Sqlite";
            break;
        }
      }
      body = fmt::format(fmt::runtime(kDatabaseTemplate), json_text_literal(profile.name),
                         json_text_literal(profile.id), engine, json_text_literal(profile.host.value_or("")),
                         profile.port.value_or(0), json_text_literal(location.value_or("")), state);
      break;
    }
  }
  body += kLocalAccessParagraph;
  return body;
}

std::string assemble_codex_message_text(const std::optional<std::string>& preamble, std::string_view message,
                                        const std::optional<std::string>& project_instructions) {
  std::string text =
      preamble ? fmt::format("{}\n\nSOLICITAÇÃO DO USUÁRIO\n{}", *preamble, message) : std::string(message);
  if (project_instructions) text = fmt::format(fmt::runtime(kProjectTemplate), *project_instructions, text);
  return text;
}

std::vector<std::string> format_attachment_lines(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const std::string& path : paths) lines.push_back("- " + path);
  return lines;
}

std::string codex_attached_files_block(const std::vector<std::string>& paths) {
  return fmt::format(fmt::runtime(kAttachedFilesTemplate), fmt::join(format_attachment_lines(paths), "\n"));
}

}  // namespace qv
