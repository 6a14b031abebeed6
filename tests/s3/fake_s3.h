// tests/fakes/s3_fake.py run for one test: a path-style S3 server on
// loopback that checks SigV4 itself and fails on request (see the script).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "runtime/process.h"
#include "s3/config.h"

namespace qv::test {

class FakeS3 {
 public:
  static constexpr std::string_view kAccessKey = "AKIAFAKE";
  static constexpr std::string_view kSecret = "segredo/Fake+chave";
  static constexpr std::string_view kRegion = "sa-east-1";

  struct Options {
    int page_size = 1000;
    double slow_seconds = 30;
  };

  // Starts the server; a start that fails is reported as a test failure and
  // leaves port() at 0.
  explicit FakeS3(Options options);
  FakeS3() : FakeS3(Options{}) {}

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // A configuration for `bucket` on this server with its keys.
  S3ConnectionConfig config(std::string bucket, std::string_view secret = kSecret) const;

  // The S3 requests the server has seen, oldest first.
  Json requests() const;
  // The next `count` S3 requests are answered with `status` and `code`.
  void fail_next(int count, int status, std::string_view code) const;
  // Forgets every object, request and pending failure.
  void reset() const;

 private:
  Json control(std::string_view method, std::string_view path_and_query) const;

  std::optional<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
