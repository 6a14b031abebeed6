// The API client store's two heavy paths beside their plain counterparts:
//   update  update_api_request on the generated store (1,000 requests, 200
//           history entries with snapshots) vs the bare atomic write of the
//           same file (write, fsync, rename); goal <= 3x
//   open    opening a history entry with a 50 MiB body (read, SHA-256,
//           base64, JSON answer) vs `sha256sum` plus `base64` of the same
//           file; goal <= 1.5x ("read": the same without the JSON answer)
//   record  recording 200 small responses, one after the other, on a
//           history held at 2,000 entries vs at 10 (retention at that size,
//           50 bodies); goal <= 1.2x
// Runs are paired and interleaved; medians of wall time and of CPU time
// (user + sys, children included for the reference) are printed with the
// machine's load average.
//
//   bench_apiclient_store [--runs N]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "apiclient_document.h"
#include "credentials/credential_store.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/write.h"
#include "text/uuid.h"

namespace {

namespace fs = std::filesystem;

struct Sample {
  double wall_ms;
  double cpu_ms;
};

double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

template <class F>
Sample measure(F&& work) {
  const double cpu_self = cpu_ms(RUSAGE_SELF);
  const double cpu_children = cpu_ms(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {wall, cpu_ms(RUSAGE_SELF) - cpu_self + cpu_ms(RUSAGE_CHILDREN) - cpu_children};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* step, const std::vector<Sample>& ours, const std::vector<Sample>& reference,
            const char* what) {
  std::vector<double> ow, oc, rw, rc;
  for (const Sample& s : ours) ow.push_back(s.wall_ms), oc.push_back(s.cpu_ms);
  for (const Sample& s : reference) rw.push_back(s.wall_ms), rc.push_back(s.cpu_ms);
  std::printf("%-7s wall %8.3f ms vs %8.3f ms (ratio %.2f); cpu %8.3f ms vs %8.3f ms (ratio %.2f)   [%s]\n", step,
              median(ow), median(rw), median(ow) / median(rw), median(oc), median(rc), median(oc) / median(rc), what);
}

void write_text(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// write, fsync, rename: what any atomic replacement of the file costs.
void bare_atomic_write(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::abort();
}

// A store in `dir` whose history holds `entries` recorded entries, with
// the retention at that size.
std::shared_ptr<qv::ApiClientStore> history_store(const fs::path& dir, std::size_t entries) {
  auto store = qv::load_api_client_store(dir, std::make_shared<qv::InMemoryCredentialStore>());
  qv::create_api_collection(*store, "Bench", std::nullopt);
  qv::set_api_history_retention(*store, qv::HistoryRetention{entries, std::min<std::uint64_t>(entries, 50), 30,
                                                              268435456, true});
  return store;
}

void record_small(qv::ApiClientStore& store, std::size_t n) {
  qv::HistoryEntry entry;
  entry.id = qv::text::new_uuid_v4();
  entry.name = "Bench";
  entry.method = "GET";
  entry.url = "http://127.0.0.1:8080/files/data.json?n=" + std::to_string(n);
  entry.status = 200;
  entry.duration_ms = 1;
  entry.response_size = 38;
  entry.executed_at = qv::api_timestamp();
  entry.response_headers = {{"content-type", "application/json"}, {"content-length", "38"}};
  qv::ApiRequestInput input;
  input.collection_id = "bench";
  input.name = "Bench";
  input.method = "GET";
  input.url = entry.url;
  qv::ApiSendResult result;
  result.status = 200;
  result.headers = entry.response_headers;
  result.final_url = entry.url;
  const std::string_view body = R"({"nome":"quorvalent","itens":[1,2,3]})";
  result.history_body.assign(body.begin(), body.end());
  qv::record_api_history_entry(store, std::move(entry), std::move(input), std::nullopt, result);
}

void bench_record(const fs::path& dir, int runs) {
  constexpr std::size_t kRecords = 200;
  auto small = history_store(dir / "record-10", 10);
  auto large = history_store(dir / "record-2000", 2000);
  for (std::size_t i = 0; i < 10; ++i) record_small(*small, i);
  for (std::size_t i = 0; i < 2000; ++i) record_small(*large, i);
  std::vector<Sample> at_10, at_2000;
  for (int r = 0; r < runs; ++r) {
    at_10.push_back(measure([&] {
      for (std::size_t i = 0; i < kRecords; ++i) record_small(*small, i);
    }));
    at_2000.push_back(measure([&] {
      for (std::size_t i = 0; i < kRecords; ++i) record_small(*large, i);
    }));
  }
  for (std::vector<Sample>* samples : {&at_10, &at_2000}) {
    for (Sample& sample : *samples) sample = {sample.wall_ms / kRecords, sample.cpu_ms / kRecords};
  }
  report("record", at_2000, at_10, "ms per record: 2,000 entries vs 10 entries");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  const fs::path dir = fs::temp_directory_path() / ("qv-apiclient-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  qv::ApiClientData document = qv::bench::generated_document();
  for (auto& [id, payload] : document.history_payloads) {
    payload.body_handle.reset();
    payload.body_sha256.reset();
    payload.body_size = 0;
  }
  write_text(dir / "data" / "api_client.json", qv::serialize_api_client_data(document));
  auto store = qv::load_api_client_store(dir / "data", std::make_shared<qv::InMemoryCredentialStore>());
  const std::uintmax_t store_bytes = fs::file_size(dir / "data" / "api_client.json");
  std::printf("api_client.json: %ju bytes, %zu requests, %zu history entries\n", store_bytes,
              document.requests.size(), document.history.size());

  // update_api_request beside the bare write of the same bytes.
  const std::string same_bytes = read_text(dir / "data" / "api_client.json");
  std::vector<Sample> update, bare;
  for (int r = 0; r < runs; ++r) {
    qv::ApiRequestInput input = document.requests[static_cast<std::size_t>(r * 97 % 1000)];
    input.name = "Atualizada " + std::to_string(r);
    const std::string id = document.requests[static_cast<std::size_t>(r * 97 % 1000)].id;
    update.push_back(measure([&] { qv::update_api_request(*store, id, input); }));
    bare.push_back(measure([&] { bare_atomic_write(dir / "bare.json", same_bytes); }));
  }
  report("update", update, bare, "update_api_request vs write+fsync+rename");

  // Opening a 50 MiB body beside sha256sum + base64 of the same file.
  std::string body(50u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  qv::ApiSendResult result;
  result.history_body.assign(body.begin(), body.end());
  qv::HistoryEntry entry;
  entry.id = "bench-entry";
  entry.status = 200;
  entry.executed_at = qv::api_timestamp();
  qv::set_api_history_retention(*store, qv::HistoryRetention{200, 50, 30, 1ull << 30, true});
  qv::record_api_history_entry(*store, entry, {}, std::nullopt, result);
  const fs::path body_file = store->history_bodies_dir() / "bench-entry.bin";
  const std::string reference =
      "sha256sum '" + body_file.string() + "' >/dev/null && base64 -w0 '" + body_file.string() + "' >/dev/null";
  std::vector<Sample> open, store_only, tools;
  for (int r = 0; r < runs; ++r) {
    store_only.push_back(measure([&] {
      const qv::ApiHistoryEntryDetail detail = qv::open_api_history_entry(*store, "bench-entry", "bench");
      if (!detail.response) std::abort();
    }));
    open.push_back(measure([&] {
      const qv::ApiHistoryEntryDetail detail = qv::open_api_history_entry(*store, "bench-entry", "bench");
      const std::string answer = qv::json::write_compact(qv::json::encode(detail));
      if (answer.size() < body.size()) std::abort();
    }));
    tools.push_back(measure([&] {
      if (std::system(reference.c_str()) != 0) std::abort();
    }));
  }
  report("open", open, tools, "api_get_history_entry 50 MiB vs sha256sum + base64");
  report("read", store_only, tools, "the same without the JSON answer");

  bench_record(dir, runs);

  store.reset();
  fs::remove_all(dir);
  return 0;
}
