#include "lsp/catalog.h"

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"

// The catalogue answer's entries; never read back.
template <>
struct qv::json::Codec<qv::LspServerDefinition> : qv::json::Record<qv::LspServerDefinition> {
  using T = qv::LspServerDefinition;
  static constexpr std::string_view name = "LspServerDefinition";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"name", &T::name},
                                            Field{"languageIds", &T::language_ids},
                                            Field{"executable", &T::executable},
                                            Field{"arguments", &T::arguments},
                                            Field{"installCommand", &T::install_command},
                                            Field{"license", &T::license}};
};

namespace qv {
namespace {

LspServerDefinition definition(std::string id, std::string name, std::vector<std::string> languages,
                               std::string executable, std::vector<std::string> arguments, std::string install,
                               std::string license) {
  return LspServerDefinition{std::move(id),        std::move(name), std::move(languages), std::move(executable),
                             std::move(arguments), std::move(install), std::move(license)};
}

}  // namespace

std::vector<LspServerDefinition> lsp_catalog() {
  const std::string extracted = "npm install -g vscode-langservers-extracted";
  std::vector<LspServerDefinition> catalog;
  catalog.reserve(11);
  catalog.push_back(definition("typescript", "TypeScript Language Server", {"javascript", "typescript"},
                               "typescript-language-server", {"--stdio"},
                               "npm install -g typescript typescript-language-server", "MIT"));
  catalog.push_back(definition("php-phpactor", "Phpactor", {"php"}, "phpactor", {"language-server"},
                               "composer global require phpactor/phpactor && ln -sf \"$(composer global config "
                               "bin-dir --absolute)/phpactor\" /usr/local/bin/phpactor",
                               "MIT"));
  catalog.push_back(definition("php", "Intelephense", {"php"}, "intelephense", {"--stdio"},
                               "npm install -g intelephense", "Proprietária (freemium)"));
  catalog.push_back(definition("python", "Pyright", {"python"}, "pyright-langserver", {"--stdio"},
                               "npm install -g pyright", "MIT"));
  catalog.push_back(definition("rust", "rust-analyzer", {"rust"}, "rust-analyzer", {},
                               "rustup component add rust-analyzer", "MIT/Apache-2.0"));
  catalog.push_back(definition("go", "gopls", {"go"}, "gopls", {"serve"},
                               "go install golang.org/x/tools/gopls@latest", "BSD-3-Clause"));
  catalog.push_back(definition("html", "HTML Language Server", {"html"}, "vscode-html-language-server", {"--stdio"},
                               extracted, "MIT"));
  catalog.push_back(definition("css", "CSS Language Server", {"css", "scss", "less"}, "vscode-css-language-server",
                               {"--stdio"}, extracted, "MIT"));
  catalog.push_back(definition("json", "JSON Language Server", {"json"}, "vscode-json-language-server", {"--stdio"},
                               extracted, "MIT"));
  catalog.push_back(definition("yaml", "YAML Language Server", {"yaml"}, "yaml-language-server", {"--stdio"},
                               "npm install -g yaml-language-server", "MIT"));
  catalog.push_back(definition("shell", "Bash Language Server", {"shell"}, "bash-language-server", {"start"},
                               "npm install -g bash-language-server", "MIT"));
  return catalog;
}

std::optional<LspServerDefinition> lookup_lsp_server_definition(std::string_view id) {
  for (LspServerDefinition& entry : lsp_catalog()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

LspServerDefinition find_lsp_server_definition(std::string_view id) {
  if (auto found = lookup_lsp_server_definition(id)) return std::move(*found);
  throw not_found_error(kLanguageServerSubject);
}

Json to_json(const LspServerDefinition& definition) { return json::encode(definition); }

Json lsp_catalog_json() { return json::encode(lsp_catalog()); }

}  // namespace qv
