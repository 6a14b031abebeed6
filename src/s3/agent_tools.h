// The agent's tools on the bucket of an S3 profile: a listing of one level,
// an object read as text, an object written from text and a deletion. Each
// call loads the profile and its secret afresh; no live connection is used.
// A dropped call stops its S3 request at the current wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_tools/agent_tool.h"
#include "s3/config.h"

namespace qv {

class ProfileStore;

// Most bytes of an object the read tool takes; a larger one is refused.
inline constexpr std::uint64_t kToolObjectReadCap = 2097152;

struct AgentS3Sources {
  std::shared_ptr<ProfileStore> profiles;
  // Where requests go instead of AWS, read at each call: set only by tests
  // and the headless tool, for a local S3-compatible server.
  std::function<std::shared_ptr<const S3TestEndpoint>()> test_endpoint;
};

AgentTools s3_agent_tools(AgentS3Sources sources);

// The profile's bucket, region and keys, checked in the order kind, bucket,
// region, Access Key ID, secret; requests go to the test endpoint when one
// is set. Touches no network. Throws AppError.
S3ConnectionConfig ensure_s3_profile_for_agent(const AgentS3Sources& sources, std::string_view profile_id);

// The object's whole text as the read tool takes it: the profile's checks,
// then at most kToolObjectReadCap bytes of UTF-8 (file_too_large and
// binary_file otherwise). A write's approval shows it as the content being
// replaced. A token, when given, stops the read at its current wait. Throws
// AppError.
std::string read_bucket_object_text(const AgentS3Sources& sources, std::string_view profile_id, std::string_view key,
                                    const CancellationToken* cancel);

Json run_bucket_list(const AgentS3Sources& sources, const AgentToolCall& call);
Json run_bucket_read_text(const AgentS3Sources& sources, const AgentToolCall& call);
Json run_bucket_write_text(const AgentS3Sources& sources, const AgentToolCall& call);
Json run_bucket_delete_object(const AgentS3Sources& sources, const AgentToolCall& call);

}  // namespace qv
