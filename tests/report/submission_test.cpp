// Sending bug reports to a loopback HTTPS stand-in of the form service
// (tests/support/report_form_stub.py, certificate of the test CA): the
// multipart form it receives and every answer it can give.
#include "report/submission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "json/json.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "support/app_errors.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg-body";
const std::string kWebp = "RIFF\x10\x11\x12\x13WEBPVP8 ";

class ReportSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_TLS_CERT_FILE");
    records_ = dir_ / "records";
    std::filesystem::create_directories(records_);
    auto spawned = Process::spawn({"/usr/bin/python3",
                                   {QV_REPORT_FORM_STUB, *test::service_env("QV_TEST_TLS_CERT_FILE"),
                                    *test::service_env("QV_TEST_TLS_KEY_FILE"), records_.string()}});
    ASSERT_TRUE(spawned);
    stub_.emplace(std::move(spawned).value());
    std::istringstream ports(test::read_first_line(stub_->stdout_fd()));
    ports >> port_ >> stall_port_;
    ASSERT_NE(port_, 0);
    endpoint_.origin = "https://code.example";
    endpoint_.referer = "https://code.example/quorvalent";
    endpoint_.extra_ca_file = *test::service_env("QV_TEST_CA_FILE");
  }

  Json send(std::string_view path, const BugReportInput& input) {
    endpoint_.url = "https://localhost:" + std::to_string(port_) + std::string(path);
    return submit_bug_report(endpoint_, input, dir_ / "logs");
  }

  BugReportInput input() {
    BugReportInput out;
    out.title = "  Falha ao abrir  ";
    out.description = "A janela fecha sozinha token=abc ao abrir o terminal.";
    out.steps = "  ";
    out.app_version = " 1.0.25 ";
    out.language = "pt-BR";
    return out;
  }

  std::filesystem::path image(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    test::write_file(path, bytes);
    return path;
  }

  // The recorded requests, oldest first.
  std::vector<Json> recorded() {
    std::vector<Json> out;
    for (int n = 1; std::filesystem::exists(records_ / (std::to_string(n) + ".json")); ++n) {
      out.push_back(json::parse(test::read_file(records_ / (std::to_string(n) + ".json"))));
    }
    return out;
  }

  // The parts of a recorded multipart body: name -> (headers, value).
  std::vector<std::tuple<std::string, std::string, std::string>> parts_of(const Json& request) {
    const std::string content_type = request["headers"]["content-type"];
    const std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
    const std::string body = *text::base64_decode(request["body"].get<std::string>());
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    std::size_t at = body.find(boundary);
    while (at != std::string::npos) {
      const std::size_t start = at + boundary.size();
      if (body.compare(start, 2, "--") == 0) break;
      const std::size_t head_end = body.find("\r\n\r\n", start);
      const std::size_t next = body.find("\r\n" + boundary, head_end);
      const std::string head = body.substr(start + 2, head_end - start - 2);
      const std::size_t name_at = head.find("name=\"") + 6;
      out.emplace_back(head.substr(name_at, head.find('"', name_at) - name_at), head,
                       body.substr(head_end + 4, next - head_end - 4));
      at = next + 2;
    }
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path records_;
  std::optional<Process> stub_;
  int port_ = 0;
  int stall_port_ = 0;
  BugReportEndpoint endpoint_;
};

TEST_F(ReportSubmission, SendsTheFormWithAttachmentsInOrder) {
  BugReportInput report = input();
  report.contact_email = "  ana@example.com ";
  report.operations_summary = "  abriu https://u:segredo@host/x  ";
  report.include_log = true;  // no log folder: no "log" part
  report.attachments = {image("a.jpg", kPng).string(), image("b.png", kJpeg).string(), image("c", kWebp).string()};
  EXPECT_EQ(send("/json-true", report), Json::parse(R"({"accepted":true})"));

  const auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_EQ(request["headers"]["origin"], "https://code.example");
  EXPECT_EQ(request["headers"]["referer"], "https://code.example/quorvalent");
  EXPECT_EQ(request["headers"]["user-agent"], "Quorvalent/1.0.25");
  const auto parts = parts_of(request);
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(std::get<0>(part));
  EXPECT_EQ(names, (std::vector<std::string>{"_subject", "_template", "_captcha", "name", "message", "operations",
                                             "email", "_replyto", "attachment", "attachment_2", "attachment_3"}));
  EXPECT_EQ(std::get<2>(parts[0]), "[Quorvalent  1.0.25 ] Falha ao abrir");
  EXPECT_NE(std::get<2>(parts[4]).find("token=[REDACTED] ao abrir"), std::string::npos);
  EXPECT_NE(std::get<2>(parts[4]).find("PASSOS PARA REPRODUZIR\nNão informado"), std::string::npos);
  EXPECT_EQ(std::get<2>(parts[5]), "abriu https://[REDACTED]@host/x");
  EXPECT_EQ(std::get<2>(parts[6]), "ana@example.com");
  EXPECT_EQ(std::get<2>(parts[7]), "ana@example.com");
  EXPECT_NE(std::get<1>(parts[8]).find("filename=\"a.jpg\""), std::string::npos);
  EXPECT_NE(std::get<1>(parts[8]).find("Content-Type: image/png"), std::string::npos);
  EXPECT_EQ(std::get<2>(parts[8]), kPng);
  EXPECT_NE(std::get<1>(parts[9]).find("Content-Type: image/jpeg"), std::string::npos);
  EXPECT_NE(std::get<1>(parts[10]).find("Content-Type: image/webp"), std::string::npos);
  EXPECT_EQ(std::get<2>(parts[10]), kWebp);
}

// A credential pasted into any text the user writes leaves redacted: the
// title (in the subject and the message), the description, the steps and
// the operations summary.
TEST_F(ReportSubmission, CredentialsInEveryFreeTextLeaveRedacted) {
  const std::string secrets =
      "DB_PASSWORD=QvS-1 AWS_SECRET_ACCESS_KEY=QvS-2\nAuthorization: Token QvS-3\nCookie: sid=QvS-4";
  const struct {
    const char* field;
    std::string BugReportInput::*text;
  } cases[] = {{"title", &BugReportInput::title},
               {"description", &BugReportInput::description},
               {"steps", &BugReportInput::steps}};
  for (const auto& c : cases) {
    BugReportInput report = input();
    report.*c.text += " " + (c.text == &BugReportInput::title ? "DB_PASSWORD=QvS-1 Cookie: sid=QvS-4" : secrets);
    report.operations_summary = secrets;
    EXPECT_EQ(send("/json-true", report), Json::parse(R"({"accepted":true})")) << c.field;
  }
  const auto requests = recorded();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::string sent;
    for (const auto& part : parts_of(requests[i])) {
      const std::string& value = std::get<2>(part);
      EXPECT_EQ(value.find("QvS-"), std::string::npos)
          << cases[i].field << ": part " << std::get<0>(part) << ": " << value;
      sent += value;
    }
    for (const char* kept : {"DB_PASSWORD=[REDACTED]", "Cookie: [REDACTED]"}) {
      EXPECT_NE(sent.find(kept), std::string::npos) << cases[i].field << ": " << kept;
    }
  }
}

TEST_F(ReportSubmission, LogExcerptGoesWhenAskedFor) {
  std::filesystem::create_directories(dir_ / "logs");
  test::write_file(dir_ / "logs" / "app.log", "linha\nAuthorization: Bearer abc\n");
  BugReportInput report = input();
  send("/json-true", report);
  report.include_log = true;
  send("/json-true", report);
  const auto requests = recorded();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& part : parts_of(requests[0])) EXPECT_NE(std::get<0>(part), "log");
  bool found = false;
  for (const auto& part : parts_of(requests[1])) {
    if (std::get<0>(part) != "log") continue;
    found = true;
    EXPECT_EQ(std::get<2>(part), "linha\nAuthorization: Bearer [REDACTED]");
  }
  EXPECT_TRUE(found);
}

TEST_F(ReportSubmission, AnswersOfTheService) {
  const struct {
    std::string path;
    AppErrorKind kind;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"/json-true", AppErrorKind::Internal, ""},
      {"/json-TRUE", AppErrorKind::Internal, ""},
      {"/html-thanks", AppErrorKind::Internal, ""},
      {"/invalid-utf8", AppErrorKind::Internal, ""},
      {"/json-string-yes", AppErrorKind::ConnectionInterrupted, "O serviço de reports não confirmou o envio."},
      {"/json-false", AppErrorKind::ConnectionInterrupted, "O serviço de reports não confirmou o envio."},
      {"/unconfirmed", AppErrorKind::ConnectionInterrupted, "O serviço de reports não confirmou o envio."},
      {"/array", AppErrorKind::ConnectionInterrupted, "O serviço de reports não confirmou o envio."},
      {"/activation", AppErrorKind::Validation, "O canal de reports ainda precisa ser ativado pelo responsável."},
      {"/html-activation", AppErrorKind::Validation, "O canal de reports ainda precisa ser ativado pelo responsável."},
      {"/html-thanks-only", AppErrorKind::ConnectionInterrupted,
       "O serviço de reports retornou uma resposta inválida."},
      {"/garbage", AppErrorKind::ConnectionInterrupted, "O serviço de reports retornou uma resposta inválida."},
      {"/status-500", AppErrorKind::ConnectionInterrupted, "O serviço de reports não aceitou o envio."},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_EQ(send(c.path, input())["accepted"], true) << c.path;
      continue;
    }
    const AppError error = test::error_of([&] { send(c.path, input()); });
    EXPECT_EQ(error.kind, c.kind) << c.path;
    EXPECT_EQ(error.message, c.message) << c.path;
  }
}

TEST_F(ReportSubmission, UnreachableServiceSendsNothing) {
  constexpr std::string_view kUnreachable = "Não foi possível enviar o report agora.";
  override_wait(kBugReportConnectLimit.name, std::chrono::milliseconds(300));
  override_wait(kBugReportRequestLimit.name, std::chrono::milliseconds(1500));
  const struct {
    std::string url;
    std::string name;
  } cases[] = {
      {"", "no service configured"},
      {"http://localhost:" + std::to_string(port_) + "/json-true", "not https"},
      {"https://localhost:" + std::to_string(stall_port_) + "/json-true", "handshake never answered"},
      {"https://localhost:" + std::to_string(port_) + "/stall-response", "response never comes"},
      {"https://127.0.0.1:" + std::to_string(port_) + "/json-true", "certificate for another name"},
  };
  for (const auto& c : cases) {
    endpoint_.url = c.url;
    const auto started = std::chrono::steady_clock::now();
    const AppError error = test::error_of([&] { submit_bug_report(endpoint_, input(), dir_ / "logs"); });
    EXPECT_EQ(error.kind, AppErrorKind::ConnectionInterrupted) << c.name;
    EXPECT_EQ(error.message, kUnreachable) << c.name;
    EXPECT_EQ(error.suggestion, "Confira sua conexão com a internet e tente novamente.") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
  override_wait(kBugReportConnectLimit.name, std::nullopt);
  override_wait(kBugReportRequestLimit.name, std::nullopt);
  // Only the stalled response's request may have reached the service.
  for (const Json& request : recorded()) EXPECT_EQ(request["path"], "/stall-response");
}

TEST_F(ReportSubmission, AttachmentChecksStopBeforeAnythingIsSent) {
  const auto fifo = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string exactly_4mib = kPng + std::string(4'194'304 - kPng.size(), 'x');
  const auto big = image("big.png", exactly_4mib);
  const struct {
    std::vector<std::string> attachments;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {{big.string(), big.string()}, ""},
      {{big.string(), big.string(), big.string()}, "Os anexos podem somar no máximo 10 MB."},
      {{image("over.png", exactly_4mib + "y").string()}, "Cada imagem pode ter no máximo 4 MB."},
      {{(dir_ / "missing.png").string()}, "Não foi possível ler uma das imagens anexadas."},
      {{dir_.path().string()}, "Um dos anexos não é um arquivo válido."},
      {{fifo.string()}, "Um dos anexos não é um arquivo válido."},
      {{image("two.png", "\x89P").string()}, "São aceitas somente imagens PNG, JPEG ou WebP."},
      {{image("riff.webp", "RIFF\x10\x11\x12\x13WEBQ").string()}, "São aceitas somente imagens PNG, JPEG ou WebP."},
      {{image("riff11.webp", "RIFF\x10\x11\x12\x13WEB").string()}, "São aceitas somente imagens PNG, JPEG ou WebP."},
      {{image("ok.png", kPng).string(), (dir_ / "missing.png").string(), dir_.path().string()},
       "Não foi possível ler uma das imagens anexadas."},
  };
  int sent = 0;
  for (const auto& c : cases) {
    BugReportInput report = input();
    report.attachments = c.attachments;
    if (c.message.empty()) {
      EXPECT_EQ(send("/json-true", report)["accepted"], true);
      ++sent;
      continue;
    }
    const AppError error = test::error_of([&] { send("/json-true", report); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(static_cast<int>(recorded().size()), sent);
}

}  // namespace
}  // namespace qv
