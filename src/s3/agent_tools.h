// The agent's tools on the bucket of an S3 profile: a listing of one level,
// an object read as text, an object written from text and a deletion. Each
// call loads the profile and its secret afresh; no live connection is used.
// A dropped call stops its S3 request at the current wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent_tools/agent_tool.h"

namespace qv {

class ProfileStore;
struct S3TestEndpoint;

// Most bytes of an object the read tool takes; a larger one is refused.
inline constexpr std::uint64_t kToolObjectReadCap = 2097152;

struct AgentS3Sources {
  std::shared_ptr<ProfileStore> profiles;
  // Where requests go instead of AWS, read at each call: set only by tests
  // and the headless tool, for a local S3-compatible server.
  std::function<std::shared_ptr<const S3TestEndpoint>()> test_endpoint;
};

AgentTools s3_agent_tools(AgentS3Sources sources);

}  // namespace qv
