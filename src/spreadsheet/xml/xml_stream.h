// A streaming XML reader (expat, opened on first use) for the parts of a
// package that may be large: worksheets and shared strings. Element names
// are reported as written, prefix included; a document type declaration is
// refused, so no entity is ever declared or expanded.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::spreadsheet {

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attributes`: name, value, name, value, ..., nullptr.
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view text) = 0;
};

// The value of attribute `name`, or nullptr.
const char* xml_attribute(const char** attributes, std::string_view name);

class XmlStream {
 public:
  // `part`: the part's name, for messages.
  XmlStream(XmlHandler& handler, std::string part);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece of the document; `last` ends it. Throws XmlError
  // for a malformed document, and passes on what the handler throws.
  void feed(std::string_view chunk, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Parses a whole document held in memory.
void parse_xml(XmlHandler& handler, std::string part, std::string_view document);

}  // namespace qv::spreadsheet
