// What a header needs to name the JSON codec of its records without carrying
// the decoder (json/decode.h and nlohmann/json.hpp): the codec template, the
// codec compiled once in one source file, and the encode and decode calls
// whose definitions json/decode.h holds. A source file that encodes or
// decodes includes json/decode.h.
#pragma once

#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace qv::json {

class Node;
class DirectReader;

template <class T, class Enable = void>
struct Codec;

// A codec only declared where the type is:
//
//   template <> struct qv::json::Codec<T> : qv::json::Declared<T> {};
//   QV_JSON_DECLARED(T)
//
// One source file defines its functions (usually with a
// Record<T, Table>, Enum<T, Table> or Tagged<T, Table> whose Table lives
// there too) with QV_JSON_DEFINE_DECLARED of json/declared_forms.h, so the
// field tables and their decoding are compiled once rather than in every file
// that reads or writes the type. Each type's functions are specialisations of
// their own, so any number of such source files can be compiled together.
template <class T>
struct Declared {
  static std::string expected();
  static T decode(const Node& node);
  static Json encode(const T& value);
  // A value given up: its strings move into the JSON value.
  static Json encode(T&& value);
};

// The functions of Declared<T> that one source file defines for T.
#define QV_JSON_DECLARED(T)                                    \
  template <>                                                  \
  std::string qv::json::Declared<T>::expected();               \
  template <>                                                  \
  T qv::json::Declared<T>::decode(const qv::json::Node& node); \
  template <>                                                  \
  qv::Json qv::json::Declared<T>::encode(const T& value);      \
  template <>                                                  \
  qv::Json qv::json::Declared<T>::encode(T&& value);

// A declared codec that also writes a value's compact text straight from
// the value: the same bytes as writing its encoded tree, without making,
// walking and freeing the tree. For records written often, such as one a
// journal takes on every change. Declared with QV_JSON_DECLARED_TEXT,
// defined with QV_JSON_DEFINE_DECLARED_TEXT of json/declared_forms.h.
template <class T>
struct DeclaredText : Declared<T> {
  static void append(std::string& out, const T& value);
};

#define QV_JSON_DECLARED_TEXT(T) \
  QV_JSON_DECLARED(T)            \
  template <>                    \
  void qv::json::DeclaredText<T>::append(std::string& out, const T& value);

// A declared codec that also reads a value straight from text
// (json/direct.h), for records of documents of megabytes such as a store
// file. Declared with QV_JSON_DECLARED_READ, defined with
// QV_JSON_DEFINE_DECLARED_READ of json/declared_forms.h.
template <class T>
struct DeclaredRead : DeclaredText<T> {
  static T read(DirectReader& reader);
  // Into a value as default-constructed (read_via_into).
  static void read_into(DirectReader& reader, T& out);
};

#define QV_JSON_DECLARED_READ(T)                                         \
  QV_JSON_DECLARED_TEXT(T)                                               \
  template <>                                                            \
  T qv::json::DeclaredRead<T>::read(qv::json::DirectReader& reader);     \
  template <>                                                            \
  void qv::json::DeclaredRead<T>::read_into(qv::json::DirectReader& reader, T& out);

// A declared codec whose values are only read straight from text as whole
// records, never written as text of their own.
template <class T>
struct DeclaredReadOnly : Declared<T> {
  static T read(DirectReader& reader);
  static void read_into(DirectReader& reader, T& out);
};

#define QV_JSON_DECLARED_READ_ONLY(T)                                    \
  QV_JSON_DECLARED(T)                                                    \
  template <>                                                            \
  T qv::json::DeclaredReadOnly<T>::read(qv::json::DirectReader& reader); \
  template <>                                                            \
  void qv::json::DeclaredReadOnly<T>::read_into(qv::json::DirectReader& reader, T& out);

template <class T>
T decode_text(std::string_view text);
template <class T>
T decode_value(const Json& value);
template <class T>
Json encode(const T& value);
// Appends the compact text of `value`: write_compact(encode(value)).
template <class T>
void append_text(std::string& out, const T& value);

}  // namespace qv::json
