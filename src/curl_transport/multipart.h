// multipart/form-data bodies as browsers write them: text parts and file
// parts (a file name and, where given, a content type).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::http {

struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// A boundary no part's bytes are expected to hold: "qv-" and 32 random hex digits.
std::string new_multipart_boundary();

// The body for "multipart/form-data; boundary=<boundary>".
std::string encode_multipart_form(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace qv::http
