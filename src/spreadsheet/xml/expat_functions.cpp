// The expat functions this program calls, forwarded to the library opened on
// first use.
#include <expat.h>

#include "platform/lazy_library.h"

#define QV_EXPAT_FUNCTIONS(X)                                                                                   \
  X(XML_Parser, XML_ParserCreate, (const XML_Char* encoding), (encoding))                                       \
  X(void, XML_ParserFree, (XML_Parser parser), (parser))                                                        \
  X(void, XML_SetUserData, (XML_Parser parser, void* data), (parser, data))                                     \
  X(void, XML_SetElementHandler, (XML_Parser parser, XML_StartElementHandler start, XML_EndElementHandler end), \
    (parser, start, end))                                                                                       \
  X(void, XML_SetCharacterDataHandler, (XML_Parser parser, XML_CharacterDataHandler handler), (parser, handler)) \
  X(void, XML_SetStartDoctypeDeclHandler, (XML_Parser parser, XML_StartDoctypeDeclHandler handler),             \
    (parser, handler))                                                                                          \
  X(enum XML_Status, XML_Parse, (XML_Parser parser, const char* s, int len, int is_final),                     \
    (parser, s, len, is_final))                                                                                 \
  X(enum XML_Error, XML_GetErrorCode, (XML_Parser parser), (parser))                                            \
  X(const XML_LChar*, XML_ErrorString, (enum XML_Error code), (code))                                           \
  X(XML_Size, XML_GetCurrentLineNumber, (XML_Parser parser), (parser))                                          \
  X(enum XML_Status, XML_StopParser, (XML_Parser parser, XML_Bool resumable), (parser, resumable))

QV_LAZY_LIBRARY(libexpat, "libexpat.so.1", QV_EXPAT_FUNCTIONS)

extern "C" {
#define QV_EXPAT_FORWARD(...) QV_LAZY_FORWARD(libexpat, __VA_ARGS__)
QV_EXPAT_FUNCTIONS(QV_EXPAT_FORWARD)
}
