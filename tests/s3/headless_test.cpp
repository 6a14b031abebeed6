// The S3 commands through quorvalent-headless, which points them at the test
// server named by QV_TEST_S3_ENDPOINT.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>

#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

TEST(S3Headless, ProfileUploadListAndProbeOnTheTestServer) {
  QV_REQUIRE_SERVICE("QV_TEST_S3_ENDPOINT");
  QV_REQUIRE_SERVICE("QV_TEST_S3_BUCKET");
  test::TempDir data;
  test::TempDir files;
  test::write_file(files / "nota.txt", "olá");
  const std::string level = "headless-" + text::new_uuid_v4();

  // The credential store of the headless tool lives in memory, so the whole
  // conversation happens in one run: the profile first, then the rest.
  ProcessSpec spec{.program = QV_HEADLESS_BINARY,
                   .args = {"--data-dir", data.path().string()},
                   .extra_env = {{"QV_TEST_S3_ENDPOINT", *test::service_env("QV_TEST_S3_ENDPOINT")}},
                   .stdin_mode = StdinMode::Pipe};
  auto process = Process::spawn(spec);
  ASSERT_TRUE(process.ok());
  const Json input{{"name", "Local"},           {"kind", "s3"},
                   {"bucket", *test::service_env("QV_TEST_S3_BUCKET")},
                   {"region", "us-east-1"},      {"accessKeyId", "S3RVER"}, {"secretAccessKey", "S3RVER"}};
  process->write_stdin(
      json::write_compact(Json{{"id", 0}, {"command", "create_profile"}, {"args", {{"input", input}}}}) + "\n");
  // The next answer line (event lines are passed over); null at the end.
  auto next_answer = [&]() -> Json {
    while (true) {
      std::string line;
      char c = 0;
      pollfd ready{process->stdout_fd(), POLLIN, 0};
      while (::poll(&ready, 1, 60'000) == 1 && ::read(process->stdout_fd(), &c, 1) == 1 && c != '\n') {
        line.push_back(c);
      }
      if (line.empty()) return nullptr;
      Json value = json::parse(line);
      if (value.contains("id")) return value;
    }
  };
  const Json created = next_answer();
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];

  // One after another: each answer comes before the next request is read.
  const std::vector<Json> requests{
      Json{{"id", 1}, {"command", "s3_upload_object"},
           {"args", {{"profileId", id}, {"localPath", (files / "nota.txt").string()}, {"prefix", level}}}},
      Json{{"id", 2}, {"command", "s3_health_probe"}, {"args", {{"profileId", id}}}},
      Json{{"id", 3}, {"command", "s3_list_objects"}, {"args", {{"profileId", id}, {"prefix", level}}}},
      Json{{"id", 4}, {"command", "s3_delete_object"}, {"args", {{"profileId", id}, {"key", level + "/nota.txt"}}}},
  };
  std::map<int, Json> answers;
  for (const Json& request : requests) {
    process->write_stdin(json::write_compact(request) + "\n");
    answers[request["id"].get<int>()] = next_answer();
  }
  process->close_stdin();
  const ProcessOutput output = process->capture(std::chrono::seconds(60));
  EXPECT_EQ(output.exit_code, 0) << output.stderr_bytes;

  EXPECT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  EXPECT_TRUE(answers[2]["ok"].contains("rttMs")) << answers[2].dump();
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3].dump();
  ASSERT_EQ(answers[3]["ok"].size(), 1u);
  EXPECT_EQ(answers[3]["ok"][0]["key"], level + "/nota.txt");
  EXPECT_EQ(answers[3]["ok"][0]["size"], 4);
  EXPECT_TRUE(answers[4].contains("ok")) << answers[4].dump();
}

}  // namespace
}  // namespace qv
