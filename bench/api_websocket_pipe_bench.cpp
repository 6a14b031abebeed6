// 1 KiB text round trips over one WebSocket session, driven from C++ so that
// the driver's own cost is small beside the tool's: quorvalent-headless
// (api_send_websocket_text, answered by the "api://websocket" text event)
// beside a Beast client of its own talking to the same echo peer
// (tests/services/ws_peer.py, started here) directly. The difference between
// the two is what the tool adds to a round trip: the pipe in both directions,
// the request's parsing and dispatch, the session's thread woken by the echo
// and the event's encoding. Rounds are interleaved; the figures are medians
// of the rounds' rates, with the round-trip p50/p99 over all rounds and the
// tool's CPU per round trip.
//
//   bench_api_websocket_pipe PATH_TO_quorvalent-headless [ROUND_TRIPS] [ROUNDS]
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "line_reader.h"
#include "runtime/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kMessage(1024, 'x');

using qv::bench::LineReader;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// User + system CPU seconds of process `pid` so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Headless {
 public:
  Headless(const std::string& program, const std::string& data_dir)
      : process_(start(program, data_dir)), reader_(process_.stdout_fd()) {}
  ~Headless() {
    process_.close_stdin();
    process_.wait();
  }

  // One command, answered; events read meanwhile are dropped.
  nlohmann::json call(const std::string& command, const nlohmann::json& args) {
    const int id = ++next_id_;
    process_.write_stdin(nlohmann::json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n");
    std::string_view line;
    while (reader_.next(line)) {
      nlohmann::json message = nlohmann::json::parse(line);
      if (message.contains("id") && message["id"] == id) {
        if (message.contains("error")) throw std::runtime_error(command + ": " + message["error"].dump());
        return message["ok"];
      }
    }
    throw std::runtime_error(command + ": the tool ended");
  }

  // One text sent, until both its answer and the echo's event have come.
  // The lines are recognised by their beginnings, as the tool writes them.
  void round_trip() {
    const int id = ++next_id_;
    std::string request = "{\"id\":" + std::to_string(id) +
                          ",\"command\":\"api_send_websocket_text\",\"args\":{\"sessionId\":\"bench\",\"text\":\"" +
                          kMessage + "\"}}\n";
    process_.write_stdin(request);
    const std::string answer = "{\"id\":" + std::to_string(id) + ",\"ok\":null}";
    constexpr std::string_view kEcho = R"({"event":"api://websocket","window":"main","payload":{"kind":"text")";
    bool answered = false, echoed = false;
    std::string_view line;
    while (!(answered && echoed)) {
      if (!reader_.next(line)) throw std::runtime_error("the tool ended");
      if (line == answer) {
        answered = true;
      } else if (line.substr(0, kEcho.size()) == kEcho) {
        echoed = true;
      } else if (line.substr(0, 6) == "{\"id\":") {
        throw std::runtime_error("unexpected answer: " + std::string(line));
      }
    }
  }

  pid_t pid() const { return process_.pid(); }

 private:
  static qv::Process start(const std::string& program, const std::string& data_dir) {
    auto spawned = qv::Process::spawn(
        {.program = program, .args = {"--data-dir", data_dir}, .stdin_mode = qv::StdinMode::Pipe});
    if (!spawned) throw std::runtime_error("cannot start " + program);
    return std::move(spawned.value());
  }

  qv::Process process_;
  LineReader reader_;
  int next_id_ = 0;
};

struct Round {
  double seconds = 0;
  std::vector<double> round_trips;
};

template <class F>
Round timed_round(int count, F&& round_trip) {
  Round out;
  out.round_trips.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto one = Clock::now();
    round_trip();
    out.round_trips.push_back(std::chrono::duration<double>(Clock::now() - one).count());
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void summary(const char* name, const std::vector<Round>& rounds) {
  std::vector<double> rates, all;
  for (const Round& round : rounds) {
    rates.push_back(static_cast<double>(round.round_trips.size()) / round.seconds);
    all.insert(all.end(), round.round_trips.begin(), round.round_trips.end());
  }
  std::sort(all.begin(), all.end());
  std::printf("%s: median %.0f msg/s (rounds %.0f..%.0f), p50 %.0f us, p99 %.0f us\n", name, median(rates),
              *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()),
              all[all.size() / 2] * 1e6, all[std::min(all.size() - 1, all.size() * 99 / 100)] * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_quorvalent-headless [ROUND_TRIPS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  try {
    const int port = free_port();
    auto peer = qv::Process::spawn({.program = "/usr/bin/python3",
                                    .args = {QV_SOURCE_DIR "/tests/services/ws_peer.py", "--port", std::to_string(port)},
                                    .stdin_mode = qv::StdinMode::Null});
    if (!peer) throw std::runtime_error("the WebSocket peer did not start");
    LineReader peer_output(peer.value().stdout_fd());
    std::string_view ready;
    if (!peer_output.next(ready) || ready != "ready") throw std::runtime_error("the WebSocket peer did not start");
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/echo";

    qv::test::TempDir dir;
    Headless tool(argv[1], dir.path().string());
    const nlohmann::json collection = tool.call("api_create_collection", {{"name", "bench"}});
    tool.call("api_open_websocket",
              {{"sessionId", "bench"},
               {"input", {{"collectionId", collection["id"]}, {"name", "ws"}, {"method", "GET"}, {"url", url}}}});

    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> direct(io);
    boost::asio::connect(direct.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    direct.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    direct.handshake("127.0.0.1:" + std::to_string(port), "/echo");
    direct.text(true);
    boost::beast::flat_buffer incoming;

    // A warm-up of each, then interleaved rounds.
    for (int i = 0; i < 200; ++i) tool.round_trip();
    std::vector<Round> ours, theirs;
    double cpu = 0;
    for (int round = 0; round < rounds; ++round) {
      const double cpu_start = cpu_seconds(tool.pid());
      ours.push_back(timed_round(count, [&] { tool.round_trip(); }));
      cpu += cpu_seconds(tool.pid()) - cpu_start;
      theirs.push_back(timed_round(count, [&] {
        direct.write(boost::asio::buffer(kMessage));
        direct.read(incoming);
        incoming.consume(incoming.size());
      }));
    }
    tool.call("api_close_websocket", {{"sessionId", "bench"}});
    direct.close(boost::beast::websocket::close_code::normal);

    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("load average %.1f, %d rounds of %d round trips of 1 KiB, C++ drivers\n", load[0], rounds, count);
    summary("quorvalent-headless (C++ driver)", ours);
    summary("Beast client, direct", theirs);
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) ratios.push_back(theirs[i].seconds / ours[i].seconds);
    std::printf("ratio (ours / direct, msg/s): median %.2fx\n", median(ratios));
    std::printf("headless CPU: %.0f us per round trip\n", cpu * 1e6 / (static_cast<double>(count) * rounds));
    peer.value().kill_group(SIGTERM);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
