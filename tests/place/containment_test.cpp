// Containment of one path in a folder: by whole segments, byte for byte, with
// the folder's trailing slashes not counting, and the one difference between
// the two forms (a relative path at "/").
#include <gtest/gtest.h>

#include <string>

#include "place/place.h"

namespace qv {
namespace {

TEST(PlaceContainment, BySegmentsByteForByte) {
  struct Case {
    std::string folder;
    std::string path;
    bool within;           // remote_path_is_within
    bool absolute_within;  // absolute_path_is_within
  };
  const Case cases[] = {
      {"/srv/app", "/srv/app", true, true},
      {"/srv/app", "/srv/app/", true, true},
      {"/srv/app", "/srv/app/x/y", true, true},
      {"/srv/app/", "/srv/app", true, true},
      {"/srv/app//", "/srv/app/x", true, true},
      {"/srv/app", "/srv/apps", false, false},
      {"/srv/app", "/srv", false, false},
      {"/srv/app", "/srv/App/x", false, false},
      {"/srv/app", "/srv/app\\x", false, false},
      // Nothing is resolved: the callers check canonical paths.
      {"/srv/app", "/srv/app/../etc", true, true},
      {"/", "/etc/hosts", true, true},
      {"///", "/x", true, true},
      {"/", "etc/hosts", true, false},
      {"/srv/app", "srv/app/x", false, false},
      {"/", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.path);
    EXPECT_EQ(remote_path_is_within(c.folder, c.path), c.within);
    EXPECT_EQ(absolute_path_is_within(c.folder, c.path), c.absolute_within);
  }
}

}  // namespace
}  // namespace qv
