#include "context/bug_report_service.h"

#ifndef QV_BUG_REPORT_URL
#define QV_BUG_REPORT_URL ""
#endif
#ifndef QV_BUG_REPORT_ORIGIN
#define QV_BUG_REPORT_ORIGIN ""
#endif
#ifndef QV_BUG_REPORT_REFERER
#define QV_BUG_REPORT_REFERER ""
#endif

namespace qv::context {

BugReportService bug_report_service() { return {QV_BUG_REPORT_URL, QV_BUG_REPORT_ORIGIN, QV_BUG_REPORT_REFERER}; }

}  // namespace qv::context
