#include "fake_s3.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "curl_transport/transport.h"
#include "json/parse.h"

namespace qv::test {

FakeS3::FakeS3(Options options) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/tests/fakes/s3_fake.py";
  auto spawned = Process::spawn(ProcessSpec{
      .program = "python3",
      .args = {script, "--access-key", std::string(kAccessKey), "--secret", std::string(kSecret), "--page-size",
               std::to_string(options.page_size), "--slow", std::to_string(options.slow_seconds)}});
  if (!spawned.ok()) {
    ADD_FAILURE() << "cannot start " << script << ": " << spawned.error().io.text;
    return;
  }
  process_.emplace(std::move(spawned.value()));
  // The first line is the port.
  std::string line;
  char c = 0;
  pollfd ready{process_->stdout_fd(), POLLIN, 0};
  while (::poll(&ready, 1, 20'000) == 1 && ::read(process_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) ADD_FAILURE() << "the S3 fake did not print its port (got \"" << line << "\")";
}

std::string FakeS3::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

S3ConnectionConfig FakeS3::config(std::string bucket, std::string_view secret) const {
  return S3ConnectionConfig{std::move(bucket), std::string(kRegion), std::string(kAccessKey), SecretString(secret),
                            S3TestEndpoint{base_url(), true, {}}};
}

Json FakeS3::control(std::string_view method, std::string_view path_and_query) const {
  http::Client client;
  http::Request request;
  request.method = std::string(method);
  request.url = base_url() + std::string(path_and_query);
  const http::Outcome outcome = client.perform(request, http::Limits{});
  EXPECT_FALSE(outcome.failure) << outcome.failure->detail;
  if (outcome.failure) return nullptr;
  return json::parse(outcome.body);
}

Json FakeS3::requests() const { return control("GET", "/__fake/requests"); }

void FakeS3::fail_next(int count, int status, std::string_view code) const {
  control("POST", fmt::format("/__fake/fail?count={}&status={}&code={}", count, status, code));
}

void FakeS3::reset() const { control("POST", "/__fake/reset"); }

}  // namespace qv::test
