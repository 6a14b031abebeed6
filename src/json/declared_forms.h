#pragma once

#include <utility>

#include "json/decode.h"
#include "json/direct.h"

// Defines the functions of json::Declared<T> for one T through
// `Forms<T>::Form` (a Record, Enum or Tagged), for a source file whose table of
// forms is its own template. Used inside namespace qv::json.
#define QV_JSON_DEFINE_DECLARED(Forms, T)            \
  template <>                                        \
  std::string Declared<T>::expected() {              \
    return Forms<T>::Form::expected();               \
  }                                                  \
  template <>                                        \
  T Declared<T>::decode(const Node& node) {          \
    return Forms<T>::Form::decode(node);             \
  }                                                  \
  template <>                                        \
  Json Declared<T>::encode(const T& value) {         \
    return Forms<T>::Form::encode(value);            \
  }                                                  \
  template <>                                        \
  Json Declared<T>::encode(T&& value) {              \
    return Forms<T>::Form::encode(std::move(value)); \
  }

// QV_JSON_DEFINE_DECLARED together with the text writer of DeclaredText<T>.
#define QV_JSON_DEFINE_DECLARED_TEXT(Forms, T)                    \
  QV_JSON_DEFINE_DECLARED(Forms, T)                               \
  template <>                                                     \
  void DeclaredText<T>::append(std::string& out, const T& value) { \
    Forms<T>::Form::append(out, value);                           \
  }

// QV_JSON_DEFINE_DECLARED_TEXT together with the direct reader of
// DeclaredRead<T>.
#define QV_JSON_DEFINE_DECLARED_READ(Forms, T)                    \
  QV_JSON_DEFINE_DECLARED_TEXT(Forms, T)                          \
  template <>                                                     \
  T DeclaredRead<T>::read(DirectReader& reader) {                 \
    return Forms<T>::Form::read(reader);                          \
  }                                                               \
  template <>                                                     \
  void DeclaredRead<T>::read_into(DirectReader& reader, T& out) { \
    read_via_into<typename Forms<T>::Form>(reader, out);          \
  }

// QV_JSON_DEFINE_DECLARED together with the direct reader of
// DeclaredReadOnly<T>.
#define QV_JSON_DEFINE_DECLARED_READ_ONLY(Forms, T)                   \
  QV_JSON_DEFINE_DECLARED(Forms, T)                                   \
  template <>                                                         \
  T DeclaredReadOnly<T>::read(DirectReader& reader) {                 \
    return Forms<T>::Form::read(reader);                              \
  }                                                                   \
  template <>                                                         \
  void DeclaredReadOnly<T>::read_into(DirectReader& reader, T& out) { \
    read_via_into<typename Forms<T>::Form>(reader, out);              \
  }
