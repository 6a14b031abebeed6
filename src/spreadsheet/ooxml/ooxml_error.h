// The failures of reading or editing an OOXML package.
#pragma once

#include <stdexcept>

namespace qv::spreadsheet {

// A failure of the reader, in its own words (Portuguese, shown to the user
// inside the callers' messages).
class OoxmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a part could not be had: the part, or the package, inflates
// past its cap, or its compressed data is damaged.
class OoxmlPartUnreadable : public OoxmlError {
 public:
  using OoxmlError::OoxmlError;
};

}  // namespace qv::spreadsheet
