#pragma once

#include <utility>

#include "json/decode.h"

// Defines the functions of json::Declared<T> for every T through
// `Forms<T>::Form` (a Record, Enum or Tagged), for a source file whose table of
// forms is its own template; the file then instantiates the types it holds
// with `template struct Declared<T>;`. Used inside namespace qv::json.
#define QV_JSON_DECLARED_THROUGH(Forms)             \
  template <class T>                                \
  std::string Declared<T>::expected() {             \
    return Forms<T>::Form::expected();              \
  }                                                 \
  template <class T>                                \
  T Declared<T>::decode(const Node& node) {         \
    return Forms<T>::Form::decode(node);            \
  }                                                 \
  template <class T>                                \
  Json Declared<T>::encode(const T& value) {        \
    return Forms<T>::Form::encode(value);           \
  }                                                 \
  template <class T>                                \
  Json Declared<T>::encode(T&& value) {             \
    return Forms<T>::Form::encode(std::move(value));\
  }
