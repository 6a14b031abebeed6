#include "color_profiles/store.h"

#include <algorithm>

#include "color_profiles/validation.h"
#include "json/decode.h"
#include "storage/json_store.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kNewProfileVersion = "1.0.0";
constexpr std::string_view kCopySuffix = " (cópia)";

AppError profile_not_found() { return not_found_error("perfil de cores"); }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

std::optional<ColorProfile> find_stored(const ColorProfileState& state, std::string_view id) {
  for (const ColorProfile& profile : state.profiles) {
    if (profile.id == id) return profile;
  }
  return std::nullopt;
}

ColorProfile new_profile(std::string name, std::optional<std::string> description, std::optional<std::string> author,
                         ColorModeColors colors) {
  ColorProfile profile;
  profile.id = text::new_uuid_v4();
  profile.schema_version = 1;
  profile.name = std::move(name);
  profile.description = std::move(description);
  profile.author = std::move(author);
  profile.profile_version = std::string(kNewProfileVersion);
  profile.created_at = color_profile_timestamp();
  profile.updated_at = profile.created_at;
  profile.base_profile = std::string(kDefaultColorProfileId);
  profile.colors = std::move(colors);
  profile.is_native = false;
  return profile;
}

}  // namespace

void save_color_profile_state(const std::filesystem::path& path, const ColorProfileState& state) {
  save_json_store(path, state);
}

ColorProfileState ColorProfileStore::snapshot() {
  return read([](const ColorProfileState& state) { return state; });
}

std::shared_ptr<ColorProfileStore> load_color_profiles_store(const std::filesystem::path& data_dir,
                                                             StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kColorProfilesFile;
  ColorProfileState state = load_json_store<ColorProfileState>(path, default_color_profile_state(), notices);
  return std::make_shared<ColorProfileStore>(std::move(path), std::move(state));
}

std::string color_profile_timestamp() { return text::rfc3339_auto(text::now_utc()); }

ColorProfile default_color_profile() {
  ColorProfile profile;
  profile.id = std::string(kDefaultColorProfileId);
  profile.schema_version = 1;
  profile.name = "Quorvalent Padrão";
  profile.description = "Visual de fábrica do Quorvalent. Somente leitura.";
  profile.author = "Quorvalent";
  profile.profile_version = "1.0.0";
  profile.created_at = "2026-01-01T00:00:00Z";
  profile.updated_at = "2026-01-01T00:00:00Z";
  profile.base_profile = std::string(kDefaultColorProfileId);
  profile.is_native = true;
  return profile;
}

ColorProfileState default_color_profile_state() {
  ColorProfileState state;
  state.schema_version = 1;
  state.active_profile_id = std::string(kDefaultColorProfileId);
  state.updated_at = color_profile_timestamp();
  return state;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view kept = text::trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

ColorProfile find_color_profile(ColorProfileStore& store, std::string_view id) {
  if (id == kDefaultColorProfileId) return default_color_profile();
  std::optional<ColorProfile> found =
      store.read([id](const ColorProfileState& state) { return find_stored(state, id); });
  if (!found) throw profile_not_found();
  return std::move(*found);
}

std::vector<ColorProfile> list_color_profiles(ColorProfileStore& store) {
  return store.read([](const ColorProfileState& state) {
    struct Keyed {
      std::string key;
      const ColorProfile* profile;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(state.profiles.size());
    for (const ColorProfile& profile : state.profiles) keyed.push_back({text::to_lower(profile.name), &profile});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<ColorProfile> out;
    out.reserve(keyed.size() + 1);
    out.push_back(default_color_profile());
    for (const Keyed& entry : keyed) out.push_back(*entry.profile);
    return out;
  });
}

ColorProfile get_active_color_profile(ColorProfileStore& store) {
  const std::string active = store.read([](const ColorProfileState& state) { return state.active_profile_id; });
  try {
    return find_color_profile(store, active);
  } catch (const AppError&) {
    return default_color_profile();
  }
}

ColorProfile set_active_color_profile(ColorProfileStore& store, std::string_view id) {
  ColorProfile profile = find_color_profile(store, id);
  store.commit([&](ColorProfileState& state) {
    if (state.active_profile_id != profile.id) state.previous_profile_id = state.active_profile_id;
    state.active_profile_id = profile.id;
    state.updated_at = color_profile_timestamp();
  });
  return profile;
}

ColorProfile reset_color_profile(ColorProfileStore& store) { return set_active_color_profile(store, kDefaultColorProfileId); }

ColorProfile create_color_profile(ColorProfileStore& store, const ColorProfileInput& input) {
  validate_color_profile_name(input.name);
  ColorModeColors colors = validate_color_tokens(input.colors);
  ColorProfile profile = new_profile(trimmed(input.name), trimmed_or_none(input.description),
                                     trimmed_or_none(input.author), std::move(colors));
  store.commit([&](ColorProfileState& state) {
    state.profiles.push_back(profile);
    state.updated_at = color_profile_timestamp();
  });
  return profile;
}

ColorProfile update_color_profile(ColorProfileStore& store, std::string_view id, const ColorProfileInput& input) {
  if (id == kDefaultColorProfileId) {
    throw validation_error("O perfil \"Quorvalent Padrão\" é somente leitura. Duplique-o para editar.");
  }
  validate_color_profile_name(input.name);
  ColorModeColors colors = validate_color_tokens(input.colors);
  ColorProfile changed;
  store.commit([&](ColorProfileState& state) {
    auto it = std::find_if(state.profiles.begin(), state.profiles.end(),
                           [id](const ColorProfile& profile) { return profile.id == id; });
    if (it == state.profiles.end()) throw profile_not_found();
    it->name = trimmed(input.name);
    it->description = trimmed_or_none(input.description);
    it->author = trimmed_or_none(input.author);
    it->colors = std::move(colors);
    it->updated_at = color_profile_timestamp();
    changed = *it;
  });
  return changed;
}

ColorProfile duplicate_color_profile(ColorProfileStore& store, std::string_view id,
                                     const std::optional<std::string>& name) {
  const ColorProfile source = find_color_profile(store, id);
  std::optional<std::string> given = trimmed_or_none(name);
  ColorProfile copy = new_profile(given ? std::move(*given) : source.name + std::string(kCopySuffix),
                                  source.description, source.author, source.colors);
  store.commit([&](ColorProfileState& state) { state.profiles.push_back(copy); });
  return copy;
}

void delete_color_profile(ColorProfileStore& store, std::string_view id) {
  if (id == kDefaultColorProfileId) {
    throw validation_error("O perfil \"Quorvalent Padrão\" não pode ser excluído.");
  }
  store.commit([&](ColorProfileState& state) {
    if (remove_color_profiles_by_id(state.profiles, id) == 0) throw profile_not_found();
    if (state.active_profile_id == id) {
      state.previous_profile_id = std::string(id);
      state.active_profile_id = std::string(kDefaultColorProfileId);
    }
  });
}

}  // namespace qv
