// Sending a bug report to the form service: validation, the attachment
// checks, the multipart form and the judgement of the answer.
#pragma once

#include <filesystem>
#include <string>

#include "json/json_fwd.h"
#include "report/bug_report.h"
#include "runtime/waits.h"

namespace qv {

inline constexpr NamedWait kBugReportConnectLimit{"report.connect_limit", std::chrono::seconds(10)};
inline constexpr NamedWait kBugReportRequestLimit{"report.request_limit", std::chrono::seconds(30)};

inline constexpr std::uint64_t kMaxReportImageBytes = 4'194'304;
inline constexpr std::uint64_t kMaxReportImagesBytes = 10'485'760;
inline constexpr std::string_view kReportUserAgent = "Quorvalent/" QV_VERSION;

// Where reports go: an https address of the form service and the Origin and
// Referer its posts carry. An empty or non-https address means no service.
struct BugReportEndpoint {
  std::string url;
  std::string origin;
  std::string referer;
  // A certificate authority trusted beside the system's (tests only).
  std::filesystem::path extra_ca_file;
};

// Validates, checks the attachments, adds the log excerpt of `log_dir` when
// asked, posts the form and judges the answer; {"accepted": true} or throws
// the AppError of the first failure.
Json submit_bug_report(const BugReportEndpoint& endpoint, const BugReportInput& input,
                       const std::filesystem::path& log_dir);

}  // namespace qv
