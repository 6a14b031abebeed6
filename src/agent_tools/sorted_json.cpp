#include "agent_tools/sorted_json.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qv {

Json sorted_json_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(sorted_json_members(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const std::string& key : keys) out[key] = sorted_json_members(value.at(key));
  return out;
}

}  // namespace qv
