#include "spreadsheet/xml/xml_stream.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

namespace qv::spreadsheet {

const char* xml_attribute(const char** attributes, std::string_view name) {
  // Compared in place: no attribute's name is measured first.
  for (const char** at = attributes; at && at[0]; at += 2) {
    if (std::strncmp(at[0], name.data(), name.size()) == 0 && at[0][name.size()] == '\0') return at[1];
  }
  return nullptr;
}

struct XmlStream::State {
  XmlHandler* handler = nullptr;
  std::string part;
  XML_Parser parser = nullptr;
  // A failure thrown by the handler inside a callback: expat is stopped and
  // the failure rethrown once XML_Parse returns.
  std::exception_ptr failure;
  bool doctype = false;

  void stop_with(std::exception_ptr thrown) {
    failure = std::move(thrown);
    XML_StopParser(parser, XML_FALSE);
  }
};

XmlStream::XmlStream(XmlHandler& handler, std::string part) : state_(std::make_unique<State>()) {
  state_->handler = &handler;
  state_->part = std::move(part);
  state_->parser = XML_ParserCreate(nullptr);
  if (!state_->parser) throw std::bad_alloc();
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(
      state_->parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* state = static_cast<State*>(data);
        if (state->failure) return;
        try {
          state->handler->start(name, attributes);
        } catch (...) {
          state->stop_with(std::current_exception());
        }
      },
      [](void* data, const XML_Char* name) {
        auto* state = static_cast<State*>(data);
        if (state->failure) return;
        try {
          state->handler->end(name);
        } catch (...) {
          state->stop_with(std::current_exception());
        }
      });
  XML_SetCharacterDataHandler(state_->parser, [](void* data, const XML_Char* text, int length) {
    auto* state = static_cast<State*>(data);
    if (state->failure) return;
    try {
      state->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
    } catch (...) {
      state->stop_with(std::current_exception());
    }
  });
  XML_SetStartDoctypeDeclHandler(state_->parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                                    int) {
    auto* state = static_cast<State*>(data);
    state->doctype = true;
    XML_StopParser(state->parser, XML_FALSE);
  });
}

XmlStream::~XmlStream() {
  if (state_ && state_->parser) XML_ParserFree(state_->parser);
}

void XmlStream::feed(std::string_view chunk, bool last) {
  constexpr std::size_t kPiece = 1u << 20;
  do {
    const std::size_t size = std::min(chunk.size(), kPiece);
    const bool final_piece = last && size == chunk.size();
    const XML_Status status =
        XML_Parse(state_->parser, chunk.data(), static_cast<int>(size), final_piece ? 1 : 0);
    if (state_->failure) std::rethrow_exception(state_->failure);
    if (state_->doctype) throw XmlError(fmt::format("{}: declaração de tipo de documento não permitida", state_->part));
    if (status != XML_STATUS_OK) {
      throw XmlError(fmt::format("{}: XML inválido na linha {}: {}", state_->part,
                                 static_cast<unsigned long long>(XML_GetCurrentLineNumber(state_->parser)),
                                 XML_ErrorString(XML_GetErrorCode(state_->parser))));
    }
    chunk.remove_prefix(size);
  } while (!chunk.empty());
}

void parse_xml(XmlHandler& handler, std::string part, std::string_view document) {
  XmlStream stream(handler, std::move(part));
  stream.feed(document, true);
}

}  // namespace qv::spreadsheet
