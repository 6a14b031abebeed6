// The order of every list shown to the user (profiles, folders, saved
// commands): by name ignoring case, stable.
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace qv {

// Sorts `items` stably by the full Unicode lower-case form of `key(item)`,
// compared byte by byte as UTF-8, a prefix first.
template <class T, class Key>
void sort_by_folded_name(std::vector<T>& items, Key key) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(text::to_lower(key(item)));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t index : order) sorted.push_back(std::move(items[index]));
  items = std::move(sorted);
}

}  // namespace qv
