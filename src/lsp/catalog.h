// The built-in catalogue of language servers: what each is called, which
// editor languages it serves, the program and arguments that start it, how
// the user installs it and its licence. Built afresh, in the same order, on
// every request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

// What a missing language server is called in its not-found error.
inline constexpr std::string_view kLanguageServerSubject = "servidor de linguagem";

struct LspServerDefinition {
  std::string id;
  std::string name;
  std::vector<std::string> language_ids;
  // A program name looked up on the PATH of the machine the workspace is on
  // (no folder, no extension).
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::string> install_command;
  std::string license;
};

std::vector<LspServerDefinition> lsp_catalog();
// The first definition whose id equals `id` byte for byte.
std::optional<LspServerDefinition> lookup_lsp_server_definition(std::string_view id);
// The same; throws the not-found error for "servidor de linguagem".
LspServerDefinition find_lsp_server_definition(std::string_view id);

// {"id","name","languageIds","executable","arguments","installCommand","license"}.
Json to_json(const LspServerDefinition& definition);
Json lsp_catalog_json();

}  // namespace qv
