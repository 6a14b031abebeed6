// Clearing texts that leave the machine (a report's operations summary, the
// log excerpt) of credentials, tokens, keys and the user's home folder.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Uses the home folder of this process's user ($HOME).
std::string redact_report_text(std::string_view text);
// The same with the home folder given; an empty one or "/" is not replaced.
std::string redact_report_text(std::string_view text, std::string_view home);

}  // namespace qv
