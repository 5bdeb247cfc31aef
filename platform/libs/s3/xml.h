// The little XML that S3 answers need: the text of a named element, the name of the root
// element, and escaping for the bodies the client sends. Not a general XML parser; tolerant of
// anything malformed (it finds nothing rather than failing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rc::s3::xml {

// Decoded text of the first element called name (no namespace prefix), e.g. ElementText(doc,
// "Code"). nullopt when there is none; "" for an empty element.
std::optional<std::string> ElementText(std::string_view doc, std::string_view name);

// Name of the document's root element ("" when there is none).
std::string RootName(std::string_view doc);

// Escapes &, <, >, " and ' for element text.
std::string Escape(std::string_view text);

}  // namespace rc::s3::xml
