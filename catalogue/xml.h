// The program's one XML layer, used for every XML document it reads or writes
// (catalogues, list files, the image store, the drive's inventory files, ...).
//
// Reading: a document is parsed with pugixml's plain options. A document type
// declaration is skipped and never interpreted, entities other than the five
// predefined ones and numeric character references are left as they stand, and
// nothing outside the text is ever loaded.
//
// Attribute order: the document model keeps the attributes of an element in
// the ordinal (byte) order of their names, upper-case letters before
// lower-case ones, and writes them in that order: `ID`, `Overwrite`,
// `Persistence`, `ZAM_XML`, `derivata`, `name`, `nameISO`, `size`, `tipo`,
// `version`. "The first attribute" of an element is the first in that order,
// whatever order the text had. XmlSetAttribute inserts a new attribute at its
// place; XmlFirstAttribute finds the first one; XmlSerialise writes them
// sorted.
//
// Writing (XmlSerialise): the text starts with the exact declaration line
//   <?xml version="1.0" encoding="utf-8"?>
// followed by the root element. Every element stands on its own line,
// indented by two blanks per level; an element without children is written
// "<name a="v"/>", one holding only text "<name a="v">text</name>", any
// other "<name a="v">", its children, "</name>". Every line ends with LF. In
// text and attribute values "&", "<" and ">" are escaped, in attribute values
// also the double quote, and line breaks and tabs become character references
// (&#10; &#13; &#9;), so that every element lies on one line: the enciphered
// store keeps each line apart and drops blanks at both ends of a line.
// Comments are written on their own line; processing instructions and the
// document type are not written.
#pragma once

#include <pugixml.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velno {

// A text that is not a well-formed document (or has no root element).
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exact declaration every written document starts with.
inline constexpr std::string_view kXmlDeclarationLine = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Parses `text` into `doc` (replacing its content). Throws XmlError when the
// text is not well-formed or holds no root element.
void XmlParse(pugi::xml_document& doc, std::string_view text);
// The same without throwing: false (and `error`, when given, set) on failure.
bool XmlTryParse(pugi::xml_document& doc, std::string_view text, std::string* error = nullptr);
// Parses without copying: the document keeps pointing into `text`, which must
// outlive it and stay unchanged (pugixml rewrites the buffer while parsing).
bool XmlTryParseInPlace(pugi::xml_document& doc, std::string& text, std::string* error = nullptr);

// A fresh document holding only the root element `root_name`.
void XmlNewDocument(pugi::xml_document& doc, std::string_view root_name);
// The root element (the document's first element child); empty when none.
pugi::xml_node XmlRoot(const pugi::xml_document& doc);

// The first attribute in the model's order (ordinal order of names); empty
// when the element has none.
pugi::xml_attribute XmlFirstAttribute(pugi::xml_node node);
// Sets the attribute's value, adding it at its place in the model's order when
// the element does not have it yet.
void XmlSetAttribute(pugi::xml_node node, std::string_view name, std::string_view value);
// The attribute's value; "" when absent.
std::string XmlAttribute(pugi::xml_node node, std::string_view name);
// The element's text (its first text or CDATA child); "" when none.
std::string XmlText(pugi::xml_node node);
// Replaces the element's text.
void XmlSetText(pugi::xml_node node, std::string_view text);
// Appends a child element holding only `text` (no text node when empty).
pugi::xml_node XmlAppendTextChild(pugi::xml_node parent, std::string_view name, std::string_view text);
// Number of element children.
size_t XmlElementCount(pugi::xml_node node);

// The document as text, laid out as described above.
std::string XmlSerialise(const pugi::xml_document& doc);

}  // namespace velno
