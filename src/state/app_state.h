// AppState: the one object through which commands reach the stores and
// managers. Each area builds the handles it keeps for the application's life
// and the others reach them by type (`state.get<LspManager>()`). Every piece of
// state that lives as long as the application is one of these handles, so
// that two applications in one process never share any.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class CredentialStore;
class ShellHost;

// The class a handle holds: the key itself, or, for a tag that names one of
// several handles of one shared class (a lock, a set of keyed locks), the
// class the tag's `Handle` names.
template <class Key>
struct StateHandleOf {
  using type = Key;
};
template <class Key>
  requires requires { typename Key::Handle; }
struct StateHandleOf<Key> {
  using type = typename Key::Handle;
};

struct AppState {
 public:
  template <class Key>
  using Handle = std::shared_ptr<typename StateHandleOf<Key>::type>;

  AppState() = default;
  // A copy shares the handles; setting one in a copy leaves the other alone.
  AppState(const AppState&) = default;
  AppState(AppState&&) = default;
  AppState& operator=(const AppState&) = default;
  AppState& operator=(AppState&&) = default;
  // Releases the handles in the reverse order of their first setting, so a
  // handle goes before the ones it was built from.
  ~AppState() { release(); }

  // The handle under `Key`; null when no area set it.
  template <class Key>
  const Handle<Key>& get() const {
    if (const Slot* slot = find_slot(key_of<Key>())) return *static_cast<const Handle<Key>*>(slot->box.get());
    static const Handle<Key> none;
    return none;
  }

  // The handle under `Key`, or the internal error `missing` when there is none.
  template <class Key>
  typename StateHandleOf<Key>::type& require(std::string_view missing) const {
    const Handle<Key>& handle = get<Key>();
    if (!handle) throw_missing(missing);
    return *handle;
  }

  // Sets (or replaces, in its place) the handle under `Key`.
  template <class Key>
  void set(Handle<Key> handle) {
    put(key_of<Key>(), std::make_shared<const Handle<Key>>(std::move(handle)));
  }

 private:
  struct Slot {
    const void* key;
    // A shared_ptr of the key's class, in a box of its own so that a copy of
    // the state can replace it without touching the original's.
    std::shared_ptr<const void> box;
  };

  template <class Key>
  static const void* key_of() {
    static constexpr char key = 0;
    return &key;
  }

  const Slot* find_slot(const void* key) const;
  void put(const void* key, std::shared_ptr<const void> box);
  void release();
  [[noreturn]] static void throw_missing(std::string_view missing);

  std::vector<Slot> slots_;
};

// What an area's state step is given: the data folder, the credential store
// the application was started with (null: the step that keeps secrets makes
// an in-memory one), the state built so far, into which it sets its handles,
// and the host the application runs on (null when the state is built without
// an application, for tools and tests: what needs a host is not built then).
struct StateBuild {
  const std::filesystem::path& data_dir;
  std::shared_ptr<CredentialStore> credentials;
  AppState& state;
  ShellHost* host = nullptr;
};

// One step of building the application's state. Steps run by position, the
// lowest first; a step reads the handles of earlier steps through the state.
struct StateStep {
  int position = 0;
  void (*build)(StateBuild& build) = nullptr;
};

// Runs every step in position order from the data folder, keeping secrets in
// `credentials`, for an application on `host`. The state starts with a
// StoreNotices handle, where the steps' store reads tell what they found
// damaged. The first failure is thrown as
// it came after everything built so far has been released; no AppState exists
// then.
AppState load_app_state(const std::filesystem::path& data_dir, std::span<const StateStep> steps,
                        std::shared_ptr<CredentialStore> credentials = nullptr, ShellHost* host = nullptr);

}  // namespace qv
