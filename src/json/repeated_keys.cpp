#include "json/repeated_keys.h"

#include <string>
#include <variant>

namespace qv::json {

std::vector<DuplicateKey> duplicates_within(const std::vector<DuplicateKey>& duplicates, std::string_view key) {
  std::vector<DuplicateKey> out;
  for (const DuplicateKey& duplicate : duplicates) {
    if (duplicate.object.empty()) continue;
    const auto* first = std::get_if<std::string>(&duplicate.object.front());
    if (first == nullptr || *first != key) continue;
    out.push_back(DuplicateKey{Path(duplicate.object.begin() + 1, duplicate.object.end()), duplicate.key,
                               duplicate.offset});
  }
  return out;
}

const DuplicateKey* repeated_member(const std::vector<DuplicateKey>& duplicates,
                                    std::initializer_list<std::string_view> keys) {
  for (const DuplicateKey& duplicate : duplicates) {
    if (!duplicate.object.empty()) continue;
    for (const std::string_view key : keys) {
      if (duplicate.key == key) return &duplicate;
    }
  }
  return nullptr;
}

void refuse_repeated_arguments(const CommandArgs& args, const std::vector<DuplicateKey>& duplicates) {
  const Json& payload = args.payload();
  if (!payload.is_object()) return;  // no argument is read from it
  for (const DuplicateKey& duplicate : duplicates) {
    const std::string& argument =
        duplicate.object.empty() ? duplicate.key : std::get<std::string>(duplicate.object.front());
    try {
      // The decoders' own words for the repeat.
      Node(payload.at(argument)).duplicate_field(duplicate.key);
    } catch (const Error& error) {
      args.reject_invalid(argument, error.reason());
    }
  }
}

}  // namespace qv::json
