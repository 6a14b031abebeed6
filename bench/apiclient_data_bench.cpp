// The API client's store document beside Python's json module: a generated
// "api_client.json" of 1,000 requests, 50 environments and 200 history
// entries with request snapshots (about 5 MB). Reported as medians:
//   load   deserialize_api_client_data of the file's text   vs json.load
//   write  serialize_api_client_data, written to a file      vs json.dump(indent=2)
//   clone  clone_api_client_data                             vs our load
// Python times only its own work, inside one interpreter (no start-up).
//
//   bench_apiclient_data [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/data.h"

namespace {

using qv::ApiAssertion;
using qv::AuthConfig;
using qv::KeyValueItem;
using qv::RequestBody;

std::string uuid_like(const char* kind, int i) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-4000-8000-%012d", static_cast<unsigned>(std::strlen(kind) * 7919u),
                i % 65536, i);
  return out;
}

std::vector<KeyValueItem> rows(const char* prefix, int n, int seed) {
  std::vector<KeyValueItem> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({uuid_like(prefix, seed * 100 + i), std::string(prefix) + "-" + std::to_string(i),
                   "valor {{token}} número " + std::to_string(seed + i), i % 4 != 3,
                   i % 2 ? std::optional<std::string>("descrição da linha") : std::nullopt});
  }
  return out;
}

std::string body_text(int i) {
  std::string text = "{\n  \"pedido\": " + std::to_string(i) + ",\n  \"itens\": [";
  for (int k = 0; k < 4; ++k) {
    text += (k ? ", " : "") + std::string("{\"sku\": \"SKU-") + std::to_string(i * 31 + k) +
            "\", \"nome\": \"Café torrado \\u00e9 moído\", \"quantidade\": " + std::to_string(k + 1) + "}";
  }
  return text + "]\n}";
}

qv::ApiRequestInput request_input(int i) {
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

qv::ApiClientData generated_document() {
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

template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Python's medians for json.load and json.dump(indent=2) of `file`, in ms.
bool python_reference(const std::filesystem::path& file, int runs, double& load_ms, double& dump_ms) {
  const std::string script =
      "import json,sys,time,statistics\n"
      "path,runs=sys.argv[1],int(sys.argv[2])\n"
      "loads=[];dumps=[]\n"
      "for _ in range(runs):\n"
      "  t=time.perf_counter()\n"
      "  with open(path,encoding='utf-8') as f: doc=json.load(f)\n"
      "  loads.append(time.perf_counter()-t)\n"
      "for _ in range(runs):\n"
      "  t=time.perf_counter()\n"
      "  with open(path+'.py.out','w',encoding='utf-8') as f: json.dump(doc,f,indent=2,ensure_ascii=False)\n"
      "  dumps.append(time.perf_counter()-t)\n"
      "print(statistics.median(loads)*1000, statistics.median(dumps)*1000)\n";
  const std::filesystem::path script_path = file.string() + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "python3 '" + script_path.string() + "' '" + file.string() + "' " + std::to_string(runs);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  const int read = std::fscanf(pipe, "%lf %lf", &load_ms, &dump_ms);
  return ::pclose(pipe) == 0 && read == 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-apiclient-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "api_client.json";

  const qv::ApiClientData document = generated_document();
  const std::string text = qv::serialize_api_client_data(document);
  std::ofstream(file, std::ios::binary) << text;
  std::printf("api_client.json: %zu bytes (%.2f MB), %zu requests, %zu environments, %zu history entries\n",
              text.size(), text.size() / 1e6, document.requests.size(), document.environments.size(),
              document.history.size());

  const double load = median_ms(runs, [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    qv::ApiClientData data = qv::deserialize_api_client_data(bytes.str());
    if (data.requests.size() != document.requests.size()) std::abort();
  });
  const double write = median_ms(runs, [&] {
    const std::string written = qv::serialize_api_client_data(document);
    std::ofstream(dir / "ours.out", std::ios::binary) << written;
  });
  const double clone = median_ms(runs, [&] {
    qv::ApiClientData copy = qv::clone_api_client_data(document);
    if (copy.history.size() != document.history.size()) std::abort();
  });

  double python_load = 0;
  double python_dump = 0;
  const bool python = python_reference(file, runs, python_load, python_dump);
  std::printf("%-6s %10s %12s %8s\n", "step", "ours ms", "reference ms", "ratio");
  if (python) {
    std::printf("%-6s %10.1f %12.1f %8.2f   (json.load)\n", "load", load, python_load, load / python_load);
    std::printf("%-6s %10.1f %12.1f %8.2f   (json.dump indent=2)\n", "write", write, python_dump, write / python_dump);
  } else {
    std::printf("python3 is not available; load %.1f ms, write %.1f ms\n", load, write);
  }
  std::printf("%-6s %10.1f %12.1f %8.2f   (our load)\n", "clone", clone, load, clone / load);
  std::filesystem::remove_all(dir);
  return 0;
}
