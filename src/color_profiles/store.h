// The colour profile store: the user's profiles, the active one and the one
// active before it, kept in "color_profiles.json" and rewritten whole after
// every change. The factory profile "quorvalent-default" is built in: it is
// never stored, always found, and can be neither edited nor deleted.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color_profiles/records.h"
#include "errors/app_error.h"
#include "runtime/sync.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kDefaultColorProfileId = "quorvalent-default";
inline constexpr std::string_view kColorProfilesFile = "color_profiles.json";
inline constexpr std::string_view kColorProfilesLockPoisoned = "lock de perfis de cor envenenado";

void save_color_profile_state(const std::filesystem::path& path, const ColorProfileState& state);

class ColorProfileStore {
 public:
  ColorProfileStore(std::filesystem::path path, ColorProfileState state)
      : path_(std::move(path)), state_(std::string(kColorProfilesLockPoisoned), std::move(state)) {}

  const std::filesystem::path& path() const { return path_; }

  // A copy of the whole state, taken under the lock.
  ColorProfileState snapshot();

  // Applies `change` to a copy of the state under the lock and saves that
  // copy; only a successful save makes it the state, so a change the caller
  // is told failed is never visible afterwards. An AppError from `change` or
  // from the save is rethrown once the lock is released, so that an ordinary
  // refusal does not poison the lock.
  template <class F>
  void commit(F&& change) {
    std::exception_ptr refusal;
    {
      auto state = state_.lock();
      ColorProfileState candidate = *state;
      try {
        change(candidate);
        save_color_profile_state(path_, candidate);
        *state = std::move(candidate);
      } catch (const AppError&) {
        refusal = std::current_exception();
      }
    }
    if (refusal) std::rethrow_exception(refusal);
  }

  // Runs `read` on the state under the lock; `read` must not throw AppError.
  template <class F>
  auto read(F&& read) {
    auto state = state_.lock();
    return read(static_cast<const ColorProfileState&>(*state));
  }

 private:
  const std::filesystem::path path_;
  Guarded<ColorProfileState> state_;
};

// Creates the data folder, then loads "color_profiles.json" (with recovery
// from its ".bak"); without either file the default state is used and
// nothing is written. Throws AppError.
std::shared_ptr<ColorProfileStore> load_color_profiles_store(const std::filesystem::path& data_dir,
                                                             StoreNotices* notices = nullptr);

ColorProfile default_color_profile();
ColorProfileState default_color_profile_state();

// The current UTC time as the store writes it: seconds, then a fraction of
// 3, 6 or 9 digits only when needed, then "+00:00".
std::string color_profile_timestamp();

// The factory profile for its id, else a copy of the first stored profile
// with the id; a not-found refusal otherwise.
ColorProfile find_color_profile(ColorProfileStore& store, std::string_view id);

// The factory profile first, then the user profiles by lower-cased name.
std::vector<ColorProfile> list_color_profiles(ColorProfileStore& store);
ColorProfile get_active_color_profile(ColorProfileStore& store);
ColorProfile set_active_color_profile(ColorProfileStore& store, std::string_view id);
ColorProfile reset_color_profile(ColorProfileStore& store);
ColorProfile create_color_profile(ColorProfileStore& store, const ColorProfileInput& input);
ColorProfile update_color_profile(ColorProfileStore& store, std::string_view id, const ColorProfileInput& input);
ColorProfile duplicate_color_profile(ColorProfileStore& store, std::string_view id,
                                     const std::optional<std::string>& name);
void delete_color_profile(ColorProfileStore& store, std::string_view id);

// The text trimmed of Unicode white space, or none when nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

}  // namespace qv
