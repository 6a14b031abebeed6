// JSON forms of the report records, for the few files that read or write them.
#pragma once

#include "json/decode.h"
#include "report/bug_report.h"
#include "report/resources.h"

template <>
struct qv::json::Codec<qv::BugReportInput> : qv::json::Record<qv::BugReportInput> {
  static constexpr std::string_view name = "BugReportInput";
  static constexpr auto fields = std::tuple{
      Field{"title", &BugReportInput::title},
      Field{"description", &BugReportInput::description},
      Field{"steps", &BugReportInput::steps},
      Field{"contactEmail", &BugReportInput::contact_email},
      Field{"appVersion", &BugReportInput::app_version},
      Field{"language", &BugReportInput::language},
      Field{"attachments", &BugReportInput::attachments},
      Field{"includeLog", &BugReportInput::include_log, kDefaulted},
      Field{"operationsSummary", &BugReportInput::operations_summary},
  };
};

template <>
struct qv::json::Codec<qv::ResourceUsage> : qv::json::Record<qv::ResourceUsage> {
  static constexpr std::string_view name = "ResourceUsage";
  static constexpr auto fields = std::tuple{
      Field{"available", &ResourceUsage::available},
      Field{"complete", &ResourceUsage::complete},
      Field{"processCount", &ResourceUsage::process_count},
      Field{"measuredProcessCount", &ResourceUsage::measured_process_count},
      Field{"webviewProcessCount", &ResourceUsage::webview_process_count},
      Field{"cpuPercent", &ResourceUsage::cpu_percent},
      Field{"workingSetBytes", &ResourceUsage::working_set_bytes},
      Field{"privateBytes", &ResourceUsage::private_bytes},
      Field{"nativeWorkingSetBytes", &ResourceUsage::native_working_set_bytes},
      Field{"nativePrivateBytes", &ResourceUsage::native_private_bytes},
      Field{"webviewWorkingSetBytes", &ResourceUsage::webview_working_set_bytes},
      Field{"webviewPrivateBytes", &ResourceUsage::webview_private_bytes},
  };
};
