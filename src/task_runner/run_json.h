// The JSON names of the flags of task runs, test operations and their
// output lines, for the files that write those records.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "json/decode.h"

namespace qv {

// An output line by the stream it was printed on.
struct OutputStreamNames {
  static constexpr std::string_view name = "OutputStream";
  static constexpr std::array variants{std::pair{false, std::string_view("stdout")},
                                       std::pair{true, std::string_view("stderr")}};
};

// A run by where its process runs: on this machine or over SSH.
struct RunTransportNames {
  static constexpr std::string_view name = "RunTransport";
  static constexpr std::array variants{std::pair{false, std::string_view("local")},
                                       std::pair{true, std::string_view("ssh")}};
};

// For fields that hold the flag itself: Field{..., json::With<OutputStreamName>{}}.
using OutputStreamName = json::Enum<bool, OutputStreamNames>;
using RunTransportName = json::Enum<bool, RunTransportNames>;

}  // namespace qv
