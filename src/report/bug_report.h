// The bug report the UI's form sends: its record, its checks, the message
// text it becomes and how the form service's answer is judged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct BugReportInput {
  std::string title;
  std::string description;
  std::string steps;
  std::optional<std::string> contact_email;
  std::string app_version;
  std::string language;
  std::vector<std::string> attachments;
  bool include_log = false;
  std::optional<std::string> operations_summary;
};

inline constexpr std::size_t kMaxReportAttachments = 3;

// The first rule the report breaks, as a validation AppError; nothing when
// it may be sent.
void validate_bug_report(const BugReportInput& input);

// Whether a trimmed contact address has a plausible shape.
bool plausible_email(std::string_view address);

// The report's main text: title, description, steps and technical facts.
std::string compose_report_message(const BugReportInput& input);

// Judges the reply body of a 2xx answer: returns when the service accepted
// the report, else throws its AppError.
void interpret_report_reply(std::string_view body);

// "Sistema: <os> / <architecture>" facts of this build.
std::string_view build_operating_system();
std::string_view build_architecture();

}  // namespace qv
