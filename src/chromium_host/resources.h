// What the shell hands a page by resource id ("rid"): menus and their items,
// images, tray icons, releases found by the updater. Any thread may use it;
// "plugin:resources|close" drops an entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

class ResourceTable {
 public:
  using Rid = std::uint32_t;

  template <class T>
  Rid add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const Rid rid = next_++;
    entries_[rid] = Entry{std::move(value), &type_tag<T>};
    return rid;
  }

  // The entry when it exists and holds a T.
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != &type_tag<T>) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // The id an existing value is held under.
  template <class T>
  std::optional<Rid> find(const std::shared_ptr<T>& value) const {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, entry] : entries_) {
      if (entry.value == value) return rid;
    }
    return std::nullopt;
  }

  bool close(Rid rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

 private:
  template <class T>
  static constexpr char type_tag = 0;

  struct Entry {
    std::shared_ptr<void> value;
    const char* type = nullptr;
  };
  mutable std::mutex mutex_;
  std::map<Rid, Entry> entries_;
  Rid next_ = 1;
};

}  // namespace qv
