#include "color_profiles/records.h"

#include <algorithm>

namespace qv {

std::size_t remove_color_profiles_by_id(std::vector<ColorProfile>& profiles, std::string_view id) {
  return std::erase_if(profiles, [id](const ColorProfile& profile) { return profile.id == id; });
}

}  // namespace qv
