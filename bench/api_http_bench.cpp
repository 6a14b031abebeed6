// The API client's request path beside its references:
//   mask       masking a 50 MiB JSON text that holds 20 secret values, in
//              one pass over all their forms, vs the literal method (one
//              replace pass per form of every secret: 60 passes); goal <= 0.2x
//   keepalive  1,000 GETs to nginx through execute_api_request vs one curl
//              process fetching the same 1,000 URLs on one connection;
//              goal <= 1.2x
// Runs are interleaved; medians of wall time and CPU time (user + sys,
// children included for curl) are printed with the machine's load average.
//
//   bench_api_http [--runs N] [--url http://127.0.0.1:PORT/echo]
// Without --url the keep-alive part takes QV_TEST_HTTP_URL + "/echo", and is
// left out when neither is given.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/http/execute.h"
#include "apiclient/http/variables.h"
#include "credentials/credential_store.h"
#include "url/url.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Sample measure(const std::function<void()>& body, bool children = false) {
  const int who = children ? RUSAGE_CHILDREN : RUSAGE_SELF;
  const double cpu_before = cpu_seconds(who);
  const auto start = Clock::now();
  body();
  return Sample{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(who) - cpu_before};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* name, const std::vector<Sample>& ours, const std::vector<Sample>& reference) {
  std::vector<double> wall_ours, cpu_ours, wall_ref, cpu_ref;
  for (const Sample& s : ours) {
    wall_ours.push_back(s.wall);
    cpu_ours.push_back(s.cpu);
  }
  for (const Sample& s : reference) {
    wall_ref.push_back(s.wall);
    cpu_ref.push_back(s.cpu);
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("%-10s wall %.3f s vs %.3f s (%.2fx)  cpu %.3f s vs %.3f s (%.2fx)  load %.1f\n", name,
              median(wall_ours), median(wall_ref), median(wall_ours) / median(wall_ref), median(cpu_ours),
              median(cpu_ref), median(cpu_ours) / median(cpu_ref), load[0]);
}

// The literal method: every form of every secret replaced in its own pass.
std::string mask_literally(const std::vector<std::string>& secrets, std::string text) {
  for (const std::string& secret : secrets) {
    for (const std::string& form : {secret, qv::url::percent_encode(secret, qv::url::EncodeSet::form, true),
                                    qv::percent_encode_unreserved(secret)}) {
      std::string out;
      out.reserve(text.size());
      std::size_t at = 0;
      for (std::size_t found; (found = text.find(form, at)) != std::string::npos; at = found + form.size()) {
        out.append(text, at, found - at).append(qv::kApiSecretMask);
      }
      out.append(text, at);
      text = std::move(out);
    }
  }
  return text;
}

void bench_mask(int runs) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 20; ++i) secrets.push_back("segredo-" + std::to_string(i) + " valor/" + std::to_string(i * 7919));
  std::string text = "[";
  for (std::size_t i = 0; text.size() < 50u * 1024 * 1024; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"nome\":\"registro comum de teste\",\"token\":\"" +
            secrets[i % secrets.size()] + "\",\"texto\":\"lorem ipsum dolor sit amet consectetur\"},";
  }
  text.back() = ']';
  const qv::SecretMasker masker(secrets);
  std::vector<Sample> ours, reference;
  std::size_t check = 0;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(measure([&] { check += masker.mask(text).size(); }));
    reference.push_back(measure([&] { check += mask_literally(secrets, text).size(); }));
  }
  if (masker.mask(text) != mask_literally(secrets, text)) std::printf("mask: the two methods differ\n");
  report("mask", ours, reference);
}

void bench_keepalive(int runs, const std::string& url) {
  constexpr int kRequests = 1000;
  auto credentials = std::make_shared<qv::InMemoryCredentialStore>();
  qv::ApiHttpState state;
  qv::ApiRequestContext context;
  context.collection.id = "bench";
  qv::ApiRequest request;
  request.id = "bench";
  request.method = "GET";
  request.url = url;
  request.auth = qv::AuthConfig{qv::AuthConfig::None{}};

  std::vector<std::string> argv_text = {"curl", "-s"};
  for (int i = 0; i < kRequests; ++i) argv_text.push_back(url);
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<Sample> ours, reference;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(measure([&] {
      for (int i = 0; i < kRequests; ++i) qv::execute_api_request(*credentials, state, "bench", "main", context, request);
    }));
    reference.push_back(measure(
        [&] {
          const pid_t child = fork();
          if (child == 0) {
            // Every body to /dev/null ("-o" would name only the first URL's).
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            execvp("curl", argv.data());
            _exit(127);
          }
          int status = 0;
          waitpid(child, &status, 0);
        },
        true));
  }
  report("keepalive", ours, reference);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string url;
  if (const char* base = std::getenv("QV_TEST_HTTP_URL")) url = std::string(base) + "/echo";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--url") == 0) url = argv[i + 1];
  }
  bench_mask(runs);
  if (url.empty()) {
    std::printf("keepalive  left out: no --url and no QV_TEST_HTTP_URL\n");
  } else {
    bench_keepalive(runs, url);
  }
  return 0;
}
