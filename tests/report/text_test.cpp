// The report's texts: validation of the form, redaction, the message and
// the judgement of the service's answers.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "json/command_args.h"
#include "json/json.h"
#include "json/parse.h"
#include "report/bug_report.h"
#include "report/records_json.h"
#include "report/redaction.h"
#include "support/app_errors.h"

namespace qv {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

BugReportInput valid_input() {
  BugReportInput input;
  input.title = "Falha ao abrir";
  input.description = "A janela fecha sozinha ao abrir o terminal.";
  input.steps = "";
  input.app_version = "1.0.25";
  input.language = "pt-BR";
  return input;
}

TEST(BugReportValidation, RulesApplyInOrderWithTheirMessages) {
  constexpr std::string_view kTitle = "O título deve ter entre 5 e 120 caracteres.";
  constexpr std::string_view kDescription = "A descrição deve ter entre 20 e 5.000 caracteres.";
  constexpr std::string_view kSteps = "Os passos para reproduzir devem ter no máximo 3.000 caracteres.";
  constexpr std::string_view kEmail = "Informe um e-mail válido para contato.";
  constexpr std::string_view kInstallation = "Não foi possível identificar esta instalação do Quorvalent.";
  constexpr std::string_view kAttachments = "Envie no máximo 3 imagens.";
  constexpr std::string_view kSummary = "O resumo de operações excede o limite permitido.";
  using Change = std::function<void(BugReportInput&)>;
  const struct {
    std::string name;
    Change change;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"valid", [](BugReportInput&) {}, ""},
      {"four chars with spaces", [](BugReportInput& i) { i.title = "  abcd \u3000"; }, kTitle},
      {"120 accented chars", [](BugReportInput& i) { i.title = repeat("é", 120); }, ""},
      {"121 chars", [](BugReportInput& i) { i.title = repeat("a", 121); }, kTitle},
      {"title before description",
       [](BugReportInput& i) {
         i.title = "x";
         i.description = "y";
       },
       kTitle},
      {"19 chars and blanks", [](BugReportInput& i) { i.description = repeat("d", 19) + repeat(" ", 50); },
       kDescription},
      {"5000 chars", [](BugReportInput& i) { i.description = repeat("ç", 5000); }, ""},
      {"5001 chars", [](BugReportInput& i) { i.description = repeat("d", 5001); }, kDescription},
      {"steps 3000 with blanks", [](BugReportInput& i) { i.steps = " " + repeat("s", 2998) + " "; }, ""},
      {"steps 3001", [](BugReportInput& i) { i.steps = " " + repeat("s", 2999) + " "; }, kSteps},
      {"blank email", [](BugReportInput& i) { i.contact_email = "   "; }, ""},
      {"email trimmed", [](BugReportInput& i) { i.contact_email = " a@b.co "; }, ""},
      {"two at signs", [](BugReportInput& i) { i.contact_email = "a@x@b.co"; }, ""},
      {"nothing before at", [](BugReportInput& i) { i.contact_email = "@b.co"; }, kEmail},
      {"domain without dot", [](BugReportInput& i) { i.contact_email = "a@bco"; }, kEmail},
      {"domain starts with dot", [](BugReportInput& i) { i.contact_email = "a@.b.co"; }, kEmail},
      {"domain ends with dot", [](BugReportInput& i) { i.contact_email = "a@b.co."; }, kEmail},
      {"inner space", [](BugReportInput& i) { i.contact_email = "a b@c.co"; }, kEmail},
      {"inner no-break space", [](BugReportInput& i) { i.contact_email = "a\u00a0b@c.co"; }, kEmail},
      {"254 bytes", [](BugReportInput& i) { i.contact_email = repeat("a", 248) + "@b.com"; }, ""},
      {"255 bytes", [](BugReportInput& i) { i.contact_email = repeat("a", 249) + "@b.com"; }, kEmail},
      {"blank version", [](BugReportInput& i) { i.app_version = " \t"; }, kInstallation},
      {"blank language", [](BugReportInput& i) { i.language = ""; }, kInstallation},
      {"three attachments",
       [](BugReportInput& i) {
         i.attachments = {"a", "b", "c"};
       },
       ""},
      {"four attachments",
       [](BugReportInput& i) {
         i.attachments = {"a", "b", "c", "d"};
       },
       kAttachments},
      {"summary 65536 bytes", [](BugReportInput& i) { i.operations_summary = repeat("a", 65536); }, ""},
      {"summary 65537 bytes in fewer chars", [](BugReportInput& i) { i.operations_summary = repeat("é", 32768) + "a"; },
       kSummary},
  };
  for (const auto& c : cases) {
    BugReportInput input = valid_input();
    c.change(input);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_bug_report(input)) << c.name;
      continue;
    }
    const AppError error = test::error_of([&] { validate_bug_report(input); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_FALSE(error.suggestion) << c.name;
  }
}

TEST(BugReportInputReading, DefaultsAndRefusals) {
  const std::string base =
      R"("title":"t","description":"d","steps":"","appVersion":"1","language":"pt","attachments":[])";
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"extra":{"a":1},"contactEmail":null,"operationsSummary":null})", true},
      {"{" + base + R"(,"includeLog":null})", false},
      {"{" + base + R"(,"title":"again"})", false},
      {"{" + base + R"(,"attachments":["a",1]})", false},
      {R"({"title":"t","description":"d","appVersion":"1","language":"pt","attachments":[]})", false},
  };
  for (const auto& c : cases) {
    bool read = true;
    try {
      const BugReportInput input = json::decode_text<BugReportInput>(c.text);
      EXPECT_FALSE(input.include_log);
      EXPECT_FALSE(input.contact_email);
    } catch (const json::Error&) {
      read = false;
    }
    EXPECT_EQ(read, c.readable) << c.text;
  }
}

TEST(ReportRedaction, ReplacesCredentialsAndTheHomeFolder) {
  std::string dotted;
  for (int i = 0; i < 30000; ++i) dotted += "a.";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"nothing to hide here", "nothing to hide here"},
      {"Authorization: Bearer abc.def-123, next", "Authorization: Bearer [REDACTED], next"},
      {"AUTHORIZATION = basic dXNlcjpwdw==;x", "AUTHORIZATION = basic [REDACTED];x"},
      {"password=\"a b c\" rest", "password=[REDACTED] rest"},
      {"PassPhrase: 'x y' rest", "PassPhrase: [REDACTED] rest"},
      {"token=abc,def", "token=[REDACTED],def"},
      {"api_key=1 api-key=2 apikey=3 client_secret:4 secret-access-key=5 private_key=6",
       "api_key=[REDACTED] api-key=[REDACTED] apikey=[REDACTED] client_secret:[REDACTED] "
       "secret-access-key=[REDACTED] private_key=[REDACTED]"},
      // A setting whose name holds a secret's word anywhere.
      {"mypassword=1 password_x=2", "mypassword=[REDACTED] password_x=[REDACTED]"},
      {"DB_PASSWORD=v\nexport AWS_SECRET_ACCESS_KEY=wJal/K7 next",
       "DB_PASSWORD=[REDACTED]\nexport AWS_SECRET_ACCESS_KEY=[REDACTED] next"},
      {"GITHUB_TOKEN = 'a b' x, app.db-passwd:\"q\"", "GITHUB_TOKEN = [REDACTED] x, app.db-passwd:[REDACTED]"},
      {"USER=ana PATH=/usr/bin tokens are fine", "USER=ana PATH=/usr/bin tokens are fine"},
      // Credential headers lose their whole value, whatever its scheme.
      {"Authorization: Token v123 x\nnext", "Authorization: [REDACTED]\nnext"},
      {"proxy-authorization: Digest username=\"a\", response=\"b\"", "proxy-authorization: [REDACTED]"},
      {"Cookie: sid=v; theme=dark\r\nSet-Cookie: sid=w; Path=/", "Cookie: [REDACTED]\r\nSet-Cookie: [REDACTED]"},
      {"Cookie:\nnext", "Cookie:\nnext"},
      // Long runs of name characters are read once, never given up on.
      {std::string(60000, 'a') + "_TOKEN=v", std::string(60000, 'a') + "_TOKEN=[REDACTED]"},
      {dotted + "secret=v", dotted + "secret=[REDACTED]"},
      {"https://user:pa55@host/path", "https://[REDACTED]@host/path"},
      {"ssh://user@host/path", "ssh://user@host/path"},
      {"t eyJhbGciOiJIUz.eyJzdWIiOiIx.abcdefgh end", "t [REDACTED_JWT] end"},
      {"t eyJhbGciOiJ.eyJzdWIiOiIx.abcdefgh end", "t eyJhbGciOiJ.eyJzdWIiOiIx.abcdefgh end"},
      {"key AKIAABCDEFGHIJKLMNOP and ASIA1234567890ABCDEF.", "key [REDACTED_AWS_KEY] and [REDACTED_AWS_KEY]."},
      {"akiaABCDEFGHIJKLMNOP AKIAABCDEFGHIJKLMNOPQ", "akiaABCDEFGHIJKLMNOP AKIAABCDEFGHIJKLMNOPQ"},
      {"log /home/ana/projeto and \\home\\ana\\x and /HOME/ANA and /home/anabel",
       "log %USERPROFILE%/projeto and %USERPROFILE%\\x and /HOME/ANA and %USERPROFILE%bel"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_report_text(c.in, "/home/ana"), c.out) << c.in.substr(0, 80);
  // Without a usable home folder the patterns still apply.
  for (const std::string_view home : {"", "/"}) {
    EXPECT_EQ(redact_report_text("/x token=1", home), "/x token=[REDACTED]");
  }
}

TEST(ReportMessage, ThirteenLinesWithTrimmedFields) {
  BugReportInput input = valid_input();
  input.title = "  Falha ao abrir \n";
  input.steps = " \t ";
  input.app_version = " 1.0.25 ";
  input.description = "Linha um\nLinha dois password=x";
  EXPECT_EQ(compose_report_message(input),
            "TÍTULO\nFalha ao abrir\n\nDESCRIÇÃO\nLinha um\nLinha dois password=x\n\nPASSOS PARA REPRODUZIR\n"
            "Não informado\n\nINFORMAÇÕES TÉCNICAS\nQuorvalent: 1.0.25\nSistema: linux / " +
                std::string(build_architecture()) + "\nIdioma: pt-BR");
}

TEST(ReportReply, AcceptsOnlyConfirmations) {
  constexpr std::string_view kUnconfirmed = "O serviço de reports não confirmou o envio.";
  constexpr std::string_view kActivation = "O canal de reports ainda precisa ser ativado pelo responsável.";
  constexpr std::string_view kInvalid = "O serviço de reports retornou uma resposta inválida.";
  const struct {
    std::string body;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {R"({"success":true})", ""},
      {R"( {"success":"True"} )", ""},
      {R"({"success":"TRUE"})", ""},
      {R"({"success":"yes"})", kUnconfirmed},
      {R"({"success":1})", kUnconfirmed},
      {R"({"success":false})", kUnconfirmed},
      {R"({"success":"false","message":"needs Activation"})", kActivation},
      {R"({"success":"false","message":"activation pending"})", kActivation},
      {R"({"success":"false","message":7})", kUnconfirmed},
      {R"([{"success":true}])", kUnconfirmed},
      {"<h1>Thanks!</h1> The form was submitted successfully.", ""},
      {"<h1>Thanks!</h1>", kInvalid},
      {"<p>ACTIVATION needed</p>", kActivation},
      {"", kInvalid},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(interpret_report_reply(c.body)) << c.body;
      continue;
    }
    const AppError error = test::error_of([&] { interpret_report_reply(c.body); });
    EXPECT_EQ(error.message, c.message) << c.body;
    EXPECT_EQ(error.kind, c.message == kActivation ? AppErrorKind::Validation : AppErrorKind::ConnectionInterrupted);
    EXPECT_TRUE(error.suggestion) << c.body;
  }
}

}  // namespace
}  // namespace qv
