// The bug-report form service this build posts to: its https address and
// the Origin and Referer values of the posts. Set when the application is
// built (cache variables QV_BUG_REPORT_URL, QV_BUG_REPORT_ORIGIN and
// QV_BUG_REPORT_REFERER); empty by default, and then no report is sent.
#pragma once

#include <string_view>

namespace qv::context {

struct BugReportService {
  std::string_view url;
  std::string_view origin;
  std::string_view referer;
};

BugReportService bug_report_service();

}  // namespace qv::context
