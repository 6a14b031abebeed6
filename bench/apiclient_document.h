// A generated "api_client.json" for the API client's benchmarks: 10
// collections, 40 folders, 1,000 requests, 50 environments and 200 history
// entries with request snapshots (about 5 MB).
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/data.h"

namespace qv::bench {

inline std::string uuid_like(const char* kind, int i) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-4000-8000-%012d", static_cast<unsigned>(std::strlen(kind) * 7919u),
                i % 65536, i);
  return out;
}

inline std::vector<KeyValueItem> rows(const char* prefix, int n, int seed) {
  std::vector<KeyValueItem> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({uuid_like(prefix, seed * 100 + i), std::string(prefix) + "-" + std::to_string(i),
                   "valor {{token}} número " + std::to_string(seed + i), i % 4 != 3,
                   i % 2 ? std::optional<std::string>("descrição da linha") : std::nullopt});
  }
  return out;
}

inline std::string body_text(int i) {
  std::string text = "{\n  \"pedido\": " + std::to_string(i) + ",\n  \"itens\": [";
  for (int k = 0; k < 4; ++k) {
    text += (k ? ", " : "") + std::string("{\"sku\": \"SKU-") + std::to_string(i * 31 + k) +
            "\", \"nome\": \"Café torrado \\u00e9 moído\", \"quantidade\": " + std::to_string(k + 1) + "}";
  }
  return text + "]\n}";
}

inline qv::ApiRequestInput request_input(int i) {
  qv::ApiRequestInput input;
  input.collection_id = uuid_like("collection", i % 10);
  if (i % 3) input.folder_id = uuid_like("folder", i % 40);
  input.name = "Criar pedido " + std::to_string(i);
  input.method = i % 2 ? "POST" : "GET";
  input.url = "{{baseUrl}}/api/v2/pedidos/" + std::to_string(i) + "?expand=itens";
  input.params = rows("param", 3, i);
  input.headers = rows("header", 5, i);
  input.auth.value = AuthConfig::Bearer{"{{token}}"};
  input.body.value = RequestBody::Json{body_text(i)};
  input.settings.timeout_ms = 30000;
  input.settings.assertions = {{ApiAssertion::StatusEquals{uuid_like("assert", i), true, 201}},
                               {ApiAssertion::JsonPointerEquals{uuid_like("assert", i + 1), true, "/pedido", "1"}}};
  input.local_variables = {{uuid_like("var", i), "pedido", std::to_string(i), false, std::nullopt},
                           {uuid_like("var", i + 1), "segredo", "", true, "guardado no cofre"}};
  input.order = i;
  return input;
}

inline qv::ApiClientData generated_document() {
  qv::ApiClientData data = qv::default_api_client_data();
  const std::string time = "2024-05-01T12:34:56.789+00:00";
  for (int c = 0; c < 10; ++c) {
    data.collections.push_back({uuid_like("collection", c),
                                "Coleção " + std::to_string(c),
                                "Serviços internos",
                                {AuthConfig::Basic{"usuario", ""}},
                                rows("header", 3, c),
                                {},
                                time,
                                time});
  }
  for (int f = 0; f < 40; ++f) {
    data.folders.push_back({uuid_like("folder", f),
                            uuid_like("collection", f % 10),
                            f >= 10 ? std::optional<std::string>(uuid_like("folder", f % 10)) : std::nullopt,
                            "Pasta " + std::to_string(f),
                            {AuthConfig::Inherit{}},
                            rows("header", 2, f),
                            f});
  }
  for (int i = 0; i < 1000; ++i) {
    data.requests.push_back({request_input(i), uuid_like("request", i), time, time});
  }
  for (int e = 0; e < 50; ++e) {
    qv::ApiEnvironment environment{uuid_like("environment", e), "Ambiente " + std::to_string(e), {}, time, time};
    for (int v = 0; v < 20; ++v) {
      environment.variables.push_back({uuid_like("envvar", e * 100 + v), "variavel" + std::to_string(v),
                                       "https://servico-" + std::to_string(v) + ".exemplo.com.br", v % 5 == 0,
                                       std::nullopt});
    }
    data.environments.push_back(std::move(environment));
  }
  data.active_environment_id = uuid_like("environment", 3);
  for (int h = 0; h < 200; ++h) {
    qv::HistoryEntry entry{uuid_like("history", h),
                           uuid_like("request", h),
                           "Criar pedido " + std::to_string(h),
                           "POST",
                           "https://api.exemplo.com.br/api/v2/pedidos/" + std::to_string(h),
                           static_cast<std::uint16_t>(h % 7 ? 201 : 500),
                           120 + h,
                           4096 + h,
                           std::nullopt,
                           time,
                           {},
                           std::nullopt,
                           false};
    for (int k = 0; k < 10; ++k)
      entry.response_headers.push_back({"x-header-" + std::to_string(k), "valor " + std::to_string(k)});
    qv::HistoryPayload payload{request_input(h),
                               "Ambiente 3",
                               entry.url,
                               {{"sessao", "abc"}, {"tema", "escuro"}},
                               "application/json",
                               entry.id + ".bin",
                               std::string(64, 'a'),
                               4096,
                               false,
                               h % 10 == 0,
                               {{uuid_like("assert", h), true, "Status igual a 201", "201", "Aprovada."}}};
    data.history_payloads.emplace(entry.id, std::move(payload));
    data.history.push_back(std::move(entry));
  }
  data.known_secret_accounts = {"apiclient-var:" + uuid_like("envvar", 0)};
  return data;
}

}  // namespace qv::bench
