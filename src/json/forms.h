// The three forms a record is written in, all from its one encoding:
// indented text (two spaces a level, for files), compact text (command
// results) and a tree whose objects list their members sorted by key (the
// form in which parsed documents are held and the agent's tools receive
// records). A tree is read back by the same decoder as text and command
// arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "json/decode.h"
#include "json/write.h"

namespace qv::json {

using Tree = nlohmann::json;

Tree to_tree(const Json& value);
Json from_tree(const Tree& tree);

template <class T>
std::string encode_indented(const T& value) {
  return write_pretty(encode(value));
}

template <class T>
std::string encode_compact(const T& value) {
  return write_compact(encode(value));
}

template <class T>
Tree encode_tree(const T& value) {
  return to_tree(encode(value));
}

// A failure carries the decoder's words and no position.
template <class T>
T decode_tree(const Tree& tree) {
  return decode_value<T>(from_tree(tree));
}

}  // namespace qv::json
