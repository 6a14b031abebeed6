#include "curl_transport/multipart.h"

#include <algorithm>
#include <string_view>

#include "text/uuid.h"

namespace qv::http {
namespace {

// A part's name or file name inside its quotes, as browsers write them.
std::string quoted_form_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string new_multipart_boundary() {
  std::string id = text::new_uuid_v4();
  std::erase(id, '-');
  return "qv-" + id;
}

std::string encode_multipart_form(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::size_t size = boundary.size() + 8;
  for (const FormPart& part : parts) size += part.value.size() + part.name.size() + boundary.size() + 160;
  std::string out;
  out.reserve(size);
  for (const FormPart& part : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted_form_name(part.name) + "\"";
    if (part.file_name) out += "; filename=\"" + quoted_form_name(*part.file_name) + "\"";
    out += "\r\n";
    // Line breaks would end the header early; a type is one token anyway.
    if (part.content_type && part.content_type->find_first_of("\r\n") == std::string::npos) {
      out += "Content-Type: " + *part.content_type + "\r\n";
    }
    out += "\r\n";
    out += part.value;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace qv::http
