#include "report/submission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "curl_transport/multipart.h"
#include "curl_transport/transport.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "report/redaction.h"
#include "report/support.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

constexpr std::string_view kSubmissionLogTarget = "report";
constexpr std::string_view kCannotRead = "Não foi possível ler uma das imagens anexadas.";
constexpr std::string_view kCannotOpen = "Não foi possível abrir uma das imagens anexadas.";
constexpr std::string_view kNotAFile = "Um dos anexos não é um arquivo válido.";
constexpr std::string_view kTooLarge = "Cada imagem pode ter no máximo 4 MB.";

// An attachment that passed its checks, still open: what is sent comes from
// the same file that was checked.
struct CheckedAttachment {
  UniqueFd fd;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
};

std::optional<std::string_view> image_type(const unsigned char* bytes, std::size_t n) {
  static constexpr std::array<unsigned char, 8> kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::equal(kPng.begin(), kPng.end(), bytes)) return "image/png";
  if (n >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "image/jpeg";
  if (n == 12 && std::equal(bytes, bytes + 4, "RIFF") && std::equal(bytes + 8, bytes + 12, "WEBP")) return "image/webp";
  return std::nullopt;
}

std::string attachment_file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "screenshot";
  return name;
}

std::vector<CheckedAttachment> check_attachments(const std::vector<std::string>& paths) {
  std::vector<CheckedAttachment> out;
  std::uint64_t sum = 0;
  for (const std::string& path : paths) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) throw validation_error(kCannotRead);
    if (!S_ISREG(info.st_mode)) throw validation_error(kNotAFile);
    // Non-blocking, so that a path swapped for a FIFO after the check cannot
    // hang the open; the descriptor itself is checked again below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throw validation_error(kCannotOpen);
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) throw validation_error(kCannotRead);
    if (!S_ISREG(opened.st_mode)) throw validation_error(kNotAFile);
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > kMaxReportImageBytes) throw validation_error(kTooLarge);
    sum = sum > UINT64_MAX - size ? UINT64_MAX : sum + size;
    if (sum > kMaxReportImagesBytes) throw validation_error("Os anexos podem somar no máximo 10 MB.");
    std::array<unsigned char, 12> probe{};
    const ssize_t got = ::pread(fd.get(), probe.data(), probe.size(), 0);
    if (got < 0) throw validation_error("Não foi possível validar uma das imagens anexadas.");
    const auto type = image_type(probe.data(), static_cast<std::size_t>(got));
    if (!type) throw validation_error("São aceitas somente imagens PNG, JPEG ou WebP.");
    out.push_back({std::move(fd), attachment_file_name(path), std::string(*type), size});
  }
  return out;
}

// The whole content of a checked attachment, read from its descriptor up to
// one byte past the checked size: a file that grew since is refused rather
// than sent past the limits.
std::string attachment_content(const CheckedAttachment& attachment) {
  std::string bytes;
  bytes.resize(attachment.size + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        ::pread(attachment.fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw validation_error(kCannotRead);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > attachment.size) throw validation_error(kCannotRead);
  bytes.resize(filled);
  return bytes;
}

// The answer of a report the service took.
struct BugReportAccepted {
  bool accepted = true;
};

struct BugReportAcceptedForm {
  static constexpr std::string_view name = "BugReportAccepted";
  static constexpr auto fields = std::tuple{json::Field{"accepted", &BugReportAccepted::accepted}};
};

AppError unreachable_error() {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::ConnectionInterrupted, "Não foi possível enviar o report agora."),
      "Confira sua conexão com a internet e tente novamente.");
}

std::vector<http::FormPart> text_parts(const BugReportInput& input, const std::optional<std::string>& log_excerpt) {
  std::vector<http::FormPart> parts;
  auto add = [&parts](std::string name, std::string value) { parts.push_back({std::move(name), std::move(value)}); };
  // What the user typed may hold a credential pasted with an error text:
  // every free text leaves redacted.
  BugReportInput shown = input;
  shown.title = redact_report_text(text::trim_white_space(input.title));
  shown.description = redact_report_text(text::trim_white_space(input.description));
  shown.steps = redact_report_text(text::trim_white_space(input.steps));
  add("_subject", "[Quorvalent " + input.app_version + "] " + shown.title);
  add("_template", "table");
  add("_captcha", "false");
  add("name", "Quorvalent Bug Reporter");
  add("message", compose_report_message(shown));
  if (input.include_log && log_excerpt) add("log", *log_excerpt);
  if (input.operations_summary) {
    const std::string_view summary = text::trim_white_space(*input.operations_summary);
    if (!summary.empty()) add("operations", redact_report_text(summary));
  }
  if (input.contact_email) {
    const std::string_view email = text::trim_white_space(*input.contact_email);
    if (!email.empty()) {
      add("email", std::string(email));
      add("_replyto", std::string(email));
    }
  }
  return parts;
}

}  // namespace

Json submit_bug_report(const BugReportEndpoint& endpoint, const BugReportInput& input,
                       const std::filesystem::path& log_dir) {
  validate_bug_report(input);
  std::vector<CheckedAttachment> attachments = check_attachments(input.attachments);
  std::optional<std::string> log_excerpt;
  if (input.include_log) log_excerpt = read_log_excerpt(log_dir);

  std::vector<http::FormPart> parts = text_parts(input, log_excerpt);
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const CheckedAttachment& attachment = attachments[i];
    parts.push_back({i == 0 ? std::string("attachment") : "attachment_" + std::to_string(i + 1),
                     attachment_content(attachment), attachment.file_name, attachment.mime_type});
  }
  attachments.clear();

  // Only https: without a service address nothing is sent at all.
  if (!endpoint.url.starts_with("https://")) {
    log::warn(kSubmissionLogTarget, "falha ao enviar report de bug",
              {{"error", std::string("serviço de reports não configurado")}});
    throw unreachable_error();
  }
  const std::string boundary = http::new_multipart_boundary();
  const std::string body = http::encode_multipart_form(parts, boundary);
  parts.clear();

  http::ClientOptions options;
  options.user_agent = std::string(kReportUserAgent);
  options.extra_ca_file = endpoint.extra_ca_file;
  http::Client client(std::move(options));
  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Accept", "application/json"},
                     {"Origin", endpoint.origin},
                     {"Referer", endpoint.referer},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = http::memory_body(body);
  http::Limits limits;
  limits.connect_timeout = kBugReportConnectLimit.get();
  limits.stall_timeout = kBugReportRequestLimit.get();
  limits.deadline = deadline_after(kBugReportRequestLimit.get());
  const http::Outcome outcome = client.perform(request, limits);

  if (!outcome.head_received) {
    const std::string detail = outcome.failure ? outcome.failure->detail : std::string("sem resposta");
    log::warn(kSubmissionLogTarget, "falha ao enviar report de bug", {{"error", detail}});
    throw unreachable_error();
  }
  if (outcome.head.status < 200 || outcome.head.status > 299) {
    log::warn(kSubmissionLogTarget, "serviço de report recusou a solicitação", {{"status", outcome.head.status}});
    throw app_error_with_suggestion(
        new_app_error(AppErrorKind::ConnectionInterrupted, "O serviço de reports não aceitou o envio."),
        "Tente novamente em alguns minutos.");
  }
  if (outcome.failure)
    throw internal_error("falha ao ler a resposta do serviço de reports: " + outcome.failure->detail);
  interpret_report_reply(text::utf8_lossy(outcome.body));
  return json::Record<BugReportAccepted, BugReportAcceptedForm>::encode(BugReportAccepted{});
}

}  // namespace qv
