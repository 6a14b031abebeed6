#include "codex/tool_catalogue.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/sorted_json.h"

namespace qv {

namespace {

struct ToolText {
  std::string_view name;
  std::string_view description;
};

constexpr ToolText kTools[] = {
    {"list_connections", "Lista os perfis SSH, S3 e de banco de dados configurados sem revelar credenciais."},
    {"local_list_roots",
     "Lista somente as pastas locais que o usuário abriu e autorizou explicitamente no Quorvalent. Use antes das "
     "demais ferramentas locais."},
    {"local_list",
     "Lista arquivos e subpastas dentro de uma raiz local autorizada (até 300 itens). root deve ser exatamente um "
     "valor retornado por local_list_roots."},
    {"local_read_text",
     "Lê um arquivo de texto dentro de uma raiz local autorizada. Retorna no máximo 48 KB para não consumir contexto "
     "excessivo."},
    {"local_write_text",
     "Cria ou substitui um arquivo de texto de até 2 MB dentro de uma raiz local autorizada. Em modos que exigem "
     "aprovação, mostra destino e conteúdo antes de gravar."},
    {"remote_list", "Lista um diretório SFTP de um perfil SSH conectado (até 300 itens por chamada)."},
    {"remote_read_text",
     "Lê um arquivo de texto via SFTP em um perfil SSH conectado. Retorna no máximo 48 KB; para trechos específicos de "
     "arquivos grandes prefira remote_exec com grep/sed."},
    {"remote_write_text",
     "Substitui um arquivo de texto via SFTP respeitando o modo de aprovação escolhido; não permite apagar "
     "acidentalmente um arquivo para vazio."},
    {"remote_delete_path", "Exclui com confirmação um arquivo ou diretório remoto via SFTP."},
    {"remote_exec",
     "Executa, a partir da raiz confiável e respeitando o modo de aprovação escolhido, um comando num perfil SSH "
     "conectado. O shell não é uma sandbox: o comando pode acessar outros caminhos do servidor. Retorna stdout, stderr "
     "e exit code (até 16 KB de saída cada; filtre com grep/head/tail)."},
    {"bucket_list",
     "Lista objetos e prefixos de um perfil S3 (até 300 itens por chamada; refine o prefixo para ver mais)."},
    {"bucket_read_text", "Lê um objeto textual de um perfil S3. Retorna no máximo 48 KB de conteúdo."},
    {"bucket_write_text", "Cria ou substitui com confirmação um objeto textual de até 2 MB num perfil S3."},
    {"bucket_delete_object", "Exclui com confirmação um objeto de um perfil S3."},
    {"database_list_databases",
     "Lista os bancos visíveis no servidor para um perfil de banco de dados já conectado. Use quando o perfil estiver "
     "conectado sem banco inicial ou quando o usuário mencionar outro banco."},
    {"database_list_schemas", "Lista os schemas visíveis de um perfil de banco de dados já conectado no Quorvalent."},
    {"database_list_tables",
     "Lista tabelas e views (com schema) de um perfil de banco de dados já conectado (até 300 itens por chamada)."},
    {"database_list_columns",
     "Lista colunas, tipos e valores permitidos (enum) de uma tabela de um perfil de banco de dados já conectado."},
    {"database_query",
     "Executa uma instrução SQL num perfil de banco de dados já conectado. SELECT/SHOW/EXPLAIN roda direto; qualquer "
     "instrução que altere dados ou estrutura pede confirmação humana antes de executar. Retorna no máximo o número de "
     "linhas pedido (padrão 50, máximo 200)."},
    {"api_list_collections",
     "Lista as collections, pastas, requisições salvas e ambientes do cliente de API (até 300 requisições por "
     "chamada), sem revelar valores de variáveis secretas."},
    {"api_get_request",
     "Lê a definição completa (método, URL, params, headers, corpo) de uma requisição salva do cliente de API."},
    {"api_create_request",
     "Cria com confirmação uma nova requisição salva numa collection/pasta do cliente de API. A autenticação sempre é "
     "herdada da collection/pasta — esta ferramenta nunca define credenciais."},
    {"api_update_request",
     "Edita com confirmação uma requisição salva do cliente de API; campos omitidos mantêm o valor atual. A "
     "autenticação nunca é alterada por esta ferramenta."},
    {"api_delete_request", "Exclui com confirmação uma requisição salva do cliente de API."},
    {"api_send_request",
     "Envia de verdade (com confirmação) uma requisição salva do cliente de API, usando o ambiente ativo ou o "
     "informado. Pode afetar um sistema real."},
    {"browser_inspect",
     "Inspeciona em tempo real a página do navegador explicitamente vinculada a esta conversa. Retorna URL "
     "higienizada, estado, problemas de console/rede e elementos acessíveis com backendDomNodeId para interação."},
    {"browser_navigate",
     "Navega a sessão vinculada para uma URL HTTP/HTTPS. Esquemas locais, privilegiados ou executáveis são "
     "rejeitados."},
    {"browser_back", "Volta uma página no histórico da sessão vinculada."},
    {"browser_forward", "Avança uma página no histórico da sessão vinculada."},
    {"browser_reload", "Recarrega a página atual da sessão vinculada."},
    {"browser_click",
     "Clica num elemento visível da sessão vinculada usando exatamente um backendDomNodeId retornado por "
     "browser_inspect."},
    {"browser_type",
     "Foca e digita em um campo da sessão vinculada usando backendDomNodeId. Por padrão substitui o valor atual; "
     "campos de senha são sempre recusados."},
    {"browser_press_key",
     "Envia uma tecla de navegação permitida ao elemento focado: Enter, Tab, Escape, setas, Backspace ou Espaço."},
};

Json typed(std::string_view type) { return Json{{"type", std::string(type)}}; }

Json build_object_schema(const std::vector<std::pair<std::string_view, std::string_view>>& properties,
                         const std::vector<std::string_view>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json props = Json::object();
  for (const auto& [name, type] : properties) props[std::string(name)] = typed(type);
  schema["properties"] = std::move(props);
  if (!required.empty()) {
    Json names = Json::array();
    for (const auto name : required) names.push_back(std::string(name));
    schema["required"] = std::move(names);
  }
  schema["additionalProperties"] = false;
  return schema;
}

Json with_properties(Json properties, const std::vector<std::string_view>& required) {
  Json schema = build_object_schema({}, required);
  schema["properties"] = std::move(properties);
  return schema;
}

Json build_key_value_item_schema() {
  return build_object_schema({{"id", "string"}, {"key", "string"}, {"value", "string"}, {"enabled", "boolean"}},
                             {"id", "key"});
}

Json build_api_request_schema(const std::vector<std::string_view>& required, bool with_request_id) {
  Json props = Json::object();
  if (with_request_id) props["requestId"] = typed("string");
  props["collectionId"] = typed("string");
  props["folderId"] = Json{{"type", Json::array({"string", "null"})}};
  props["name"] = typed("string");
  props["method"] = typed("string");
  props["url"] = typed("string");
  props["params"] = Json{{"type", "array"}, {"items", build_key_value_item_schema()}};
  props["headers"] = Json{{"type", "array"}, {"items", build_key_value_item_schema()}};
  props["body"] =
      Json{{"type", "object"},
           {"description",
            "{\"mode\":\"none\"} | {\"mode\":\"json\",\"text\":\"...\"} | {\"mode\":\"text\",\"text\":\"...\"} | "
            "{\"mode\":\"xml\",\"text\":\"...\"} | {\"mode\":\"form_url_encoded\",\"fields\":[...]}"}};
  return with_properties(std::move(props), required);
}

Json tool_schema(std::string_view name) {
  using P = std::vector<std::pair<std::string_view, std::string_view>>;
  const P root_path = {{"root", "string"}, {"path", "string"}};
  const P profile_path = {{"profileId", "string"}, {"path", "string"}};
  const P profile_key = {{"profileId", "string"}, {"key", "string"}};
  const P profile_only = {{"profileId", "string"}};
  const P request_only = {{"requestId", "string"}};
  if (name == "local_list" || name == "local_read_text") return build_object_schema(root_path, {"root", "path"});
  if (name == "local_write_text") {
    return build_object_schema({{"root", "string"}, {"path", "string"}, {"content", "string"}},
                               {"root", "path", "content"});
  }
  if (name == "remote_list" || name == "remote_read_text" || name == "remote_delete_path") {
    return build_object_schema(profile_path, {"profileId", "path"});
  }
  if (name == "remote_write_text") {
    return build_object_schema({{"profileId", "string"}, {"path", "string"}, {"content", "string"}},
                               {"profileId", "path", "content"});
  }
  if (name == "remote_exec") {
    Json props = Json::object();
    props["profileId"] = typed("string");
    props["command"] = typed("string");
    props["timeoutSeconds"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 120}};
    return with_properties(std::move(props), {"profileId", "command"});
  }
  if (name == "bucket_list") {
    Json props = Json::object();
    props["profileId"] = typed("string");
    props["prefix"] = typed("string");
    return with_properties(std::move(props), {"profileId"});
  }
  if (name == "bucket_read_text" || name == "bucket_delete_object") {
    return build_object_schema(profile_key, {"profileId", "key"});
  }
  if (name == "bucket_write_text") {
    return build_object_schema({{"profileId", "string"}, {"key", "string"}, {"content", "string"}},
                               {"profileId", "key", "content"});
  }
  if (name == "database_list_databases" || name == "database_list_schemas" || name == "database_list_tables") {
    return build_object_schema(profile_only, {"profileId"});
  }
  if (name == "database_list_columns") {
    return build_object_schema({{"profileId", "string"}, {"table", "string"}, {"schema", "string"}},
                               {"profileId", "table"});
  }
  if (name == "database_query") {
    return build_object_schema({{"profileId", "string"}, {"sql", "string"}, {"maxRows", "integer"}},
                               {"profileId", "sql"});
  }
  if (name == "api_get_request" || name == "api_delete_request")
    return build_object_schema(request_only, {"requestId"});
  if (name == "api_create_request") return build_api_request_schema({"collectionId", "name", "method", "url"}, false);
  if (name == "api_update_request") return build_api_request_schema({"requestId"}, true);
  if (name == "api_send_request") {
    return build_object_schema({{"requestId", "string"}, {"environmentId", "string"}}, {"requestId"});
  }
  if (name == "browser_navigate") return build_object_schema({{"url", "string"}}, {"url"});
  if (name == "browser_click") {
    Json props = Json::object();
    props["backendDomNodeId"] = Json{{"type", "integer"}, {"minimum", 1}};
    return with_properties(std::move(props), {"backendDomNodeId"});
  }
  if (name == "browser_type") {
    Json props = Json::object();
    props["backendDomNodeId"] = Json{{"type", "integer"}, {"minimum", 1}};
    props["text"] = Json{{"type", "string"}, {"maxLength", 4000}};
    props["replace"] = typed("boolean");
    return with_properties(std::move(props), {"backendDomNodeId", "text"});
  }
  if (name == "browser_press_key") {
    Json props = Json::object();
    props["key"] = Json{{"type", "string"},
                        {"enum", Json::array({"Enter", "Tab", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft",
                                              "ArrowRight", "Backspace", "Space"})}};
    return with_properties(std::move(props), {"key"});
  }
  // list_connections, local_list_roots, api_list_collections and the
  // browser's inspect, back, forward and reload take no arguments.
  return build_object_schema({}, {});
}

}  // namespace

Json build_codex_tool_catalogue() {
  Json tools = Json::array();
  for (const ToolText& tool : kTools) {
    Json entry = Json::object();
    entry["type"] = "function";
    entry["name"] = std::string(tool.name);
    entry["description"] = std::string(tool.description);
    entry["inputSchema"] = tool_schema(tool.name);
    tools.push_back(std::move(entry));
  }
  Json space = Json::object();
  space["type"] = "namespace";
  space["name"] = "quorvalent";
  space["description"] =
      "Acesso seguro e auditável às conexões SSH/SFTP, buckets S3, bancos de dados e ao cliente de API "
      "configurados no Quorvalent.";
  space["tools"] = std::move(tools);
  return sorted_json_members(Json::array({std::move(space)}));
}

}  // namespace qv
