// quorvalent-headless: the whole back end on the in-process host, driven by
// JSON lines. A developer and test tool.
//
//   stdin:  {"id": any, "command": "name", "args": {...}, "window": "label"}
//   stdout: {"id": id, "ok": result} | {"id": id, "error": rejection}
//           {"event": "name", "window": "label or *", "payload": ...}
//
// "window" defaults to "main". The pseudo-commands "__open_window" and
// "__close_window" (args {"label": ...}) create and destroy windows. At the end
// of input the tool waits for the commands still running, then exits 0.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "apiclient/http/http_state.h"
#include "app/application.h"
#include "context/context_thread.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"
#include "runtime/task_pool.h"
#include "s3/config.h"
#include "shell/dispatcher.h"
#include "state/app_state.h"

namespace {

class Output {
 public:
  void line(const qv::Json& value) {
    std::string text = qv::json::write_compact(value);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts requests read but not yet answered.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// A local S3-compatible server for tests: QV_TEST_S3_ENDPOINT (its base URL,
// buckets in the path) and QV_TEST_CA_FILE (the authority of its
// certificate). Only this tool reads them; the application never does.
std::shared_ptr<const qv::S3TestEndpoint> s3_test_endpoint_from_environment() {
  const char* endpoint = std::getenv("QV_TEST_S3_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') return nullptr;
  auto out = std::make_shared<qv::S3TestEndpoint>();
  out->base_url = endpoint;
  out->path_style = true;
  if (const char* ca = std::getenv("QV_TEST_CA_FILE")) out->extra_ca_file = ca;
  return out;
}

qv::Json answer(const qv::Json& id, bool ok, qv::Json value) {
  qv::Json out = qv::Json::object();
  out["id"] = id;
  out[ok ? "ok" : "error"] = std::move(value);
  return out;
}

void handle_line(qv::App& app, qv::FakeHost& host, Output& output, InFlight& in_flight, const std::string& line) {
  qv::Json request;
  try {
    request = qv::json::parse(line);
  } catch (const qv::json::Error& error) {
    output.line(answer(nullptr, false, std::string("invalid request: ") + error.what()));
    in_flight.done();
    return;
  }
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
    output.line(answer(nullptr, false, "invalid request: expected an object with a string \"command\""));
    in_flight.done();
    return;
  }
  const qv::Json id = request.value("id", qv::Json(nullptr));
  std::string command = request["command"].get<std::string>();
  qv::Json args = request.contains("args") ? request["args"] : qv::Json::object();
  std::string window = "main";
  if (request.contains("window") && request["window"].is_string()) window = request["window"].get<std::string>();

  if (command == "__open_window" || command == "__close_window") {
    if (!args.is_object() || !args.contains("label") || !args["label"].is_string()) {
      output.line(answer(id, false, "invalid request: expected args {\"label\": string}"));
    } else {
      const std::string label = args["label"].get<std::string>();
      if (command == "__open_window") {
        host.open_window(label);
      } else {
        host.close_window(label);
      }
      output.line(answer(id, true, nullptr));
    }
    in_flight.done();
    return;
  }

  qv::Invocation invocation{command, std::move(args), std::move(window)};
  const bool handled = qv::dispatch_invoke(app, std::move(invocation), [&output, &in_flight, id](bool ok, qv::Json value) {
    output.line(answer(id, ok, std::move(value)));
    in_flight.done();
  });
  if (!handled) {
    output.line(answer(id, false, qv::unknown_command_text(command)));
    in_flight.done();
  }
}

int usage() {
  std::fprintf(stderr, "usage: quorvalent-headless --data-dir DIR [--reset-colors] [PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::configure_allocator();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> app_args{args.empty() ? std::string("quorvalent-headless") : args[0]};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return usage();
      data_dir = args[++i];
    } else {
      app_args.push_back(args[i]);
    }
  }
  if (!data_dir) return usage();

  qv::log::configure({.level = qv::log::Level::Info,
                      .console = qv::log::Console::Stderr,
                      .log_dir = qv::platform::log_dir(*data_dir)});

  Output output;
  InFlight in_flight;
  qv::FakeHost host(
      [&output](const qv::FakeHost::Event& event) {
        qv::Json line = qv::Json::object();
        line["event"] = event.name;
        line["window"] = event.window;
        line["payload"] = event.payload;
        output.line(line);
      },
      false);
  auto context = qv::context::build_startup_context();  // exits with status 101 on failure
  const auto owned_app = qv::make_application(host);
  qv::App& app = *owned_app;
  app.context = std::move(context);
  host.open_window(std::string(qv::kMainWindowLabel));
  if (!qv::start_application(app, {.startup_path = qv::find_startup_open_path(app_args),
                                   .reset_colors = qv::has_reset_colors_flag(app_args),
                                   .data_dir = data_dir})) {
    return 1;
  }
  app.state->s3_test_endpoint = s3_test_endpoint_from_environment();
  // The authority of the test services' certificates, trusted by the API
  // client's requests too; the application never reads this.
  if (const char* ca = std::getenv("QV_TEST_CA_FILE"); ca != nullptr && *ca != '\0' && app.state->api_runtime) {
    app.state->api_runtime->trust_test_authority(ca);
  }

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      in_flight.add();
      qv::run_on_main([&app, &host, &output, &in_flight, line = std::move(line)] {
        handle_line(app, host, output, in_flight, line);
      });
    }
    in_flight.wait_idle();
    qv::task_pool().wait_idle();
    qv::main_thread().quit();
  });
  qv::main_thread().run();
  reader.join();
  return 0;
}
