/*
 * Gives the program one way to read and write XML through pugixml. Parsing goes through
 * CheckParse, which empties the document on any failure. Writing goes through WriteNode and
 * WriteStartTag, which lay out one element per line with attributes sorted by byte order of name.
 * XmlSetAttribute inserts new attributes at their sorted place and XmlFirstAttribute scans for the
 * smallest name, so both agree with the sorted writer whatever order the text had.
 */
#include "catalogue/xml.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velno {

namespace {

// Plain options: escapes and end-of-line normalisation. No parse_doctype, so a
// document type declaration is skipped; pugixml never loads anything from
// outside the text and expands no entities of a document type.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_wconv_attribute;

// Byte order through strcmp, so "ZAM_XML" sorts before "derivata" because 'Z' is below 'd'.
bool NameLess(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

// Escapes one value into out; attribute selects the stricter set, so a"b becomes a&quot;b in an
// attribute but stays a"b in text.
void AppendEscaped(std::string& out, const char* s, bool attribute) {
  for (; *s; ++s) {
    const char c = *s;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Line breaks become references in both modes so that an element never spans two output
      // lines.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += c;
        break;
      case '\t':
        if (attribute)
          out += "&#9;";
        else
          out += c;
        break;
      default: out += c;
    }
  }
}

// CDATA counts as text; both are written escaped, never as a CDATA section.
bool IsText(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Writes only "<name" and the attributes; the caller closes the tag with "/>" or ">".
void WriteStartTag(std::string& out, pugi::xml_node node) {
  out += '<';
  out += node.name();
  std::vector<pugi::xml_attribute> attrs;
  for (pugi::xml_attribute a : node.attributes()) attrs.push_back(a);
  // Stable, so attributes with equal names keep their document order.
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
                     return NameLess(a.name(), b.name());
                   });
  for (const pugi::xml_attribute& a : attrs) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value(), true);
    out += '"';
  }
}

// Each nesting level adds two blanks, so depth 2 gives four.
void WriteNode(std::string& out, pugi::xml_node node, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  switch (node.type()) {
    case pugi::node_element: {
      out += indent;
      WriteStartTag(out, node);
      pugi::xml_node first = node.first_child();
      // A comment child also counts, so such an element is not written self-closed.
      if (!first) {
        out += "/>\n";
        return;
      }
      // A single non-text child such as a comment or element makes the layout multi-line.
      bool only_text = true;
      for (pugi::xml_node c : node.children())
        if (!IsText(c)) only_text = false;
      if (only_text) {
        out += '>';
        // Several adjacent text or CDATA children are concatenated into one inline text.
        for (pugi::xml_node c : node.children()) AppendEscaped(out, c.value(), false);
        out += "</";
        out += node.name();
        out += ">\n";
        return;
      }
      out += ">\n";
      for (pugi::xml_node c : node.children()) WriteNode(out, c, depth + 1);
      out += indent;
      out += "</";
      out += node.name();
      out += ">\n";
      return;
    }
    // Text in mixed content gets its own indented line.
    case pugi::node_pcdata:
    case pugi::node_cdata:
      out += indent;
      AppendEscaped(out, node.value(), false);
      out += '\n';
      return;
    case pugi::node_comment:
      out += indent;
      out += "<!--";
      // The comment's value is written as it stands, not escaped.
      out += node.value();
      out += "-->\n";
      return;
    default:
      return;  // declarations, processing instructions, document types
  }
}

}  // namespace

namespace {

// Turns a pugixml result into the layer's bool and error text, for example "<description> at
// offset 17".
bool CheckParse(pugi::xml_document& doc, const pugi::xml_parse_result& r, std::string* error) {
  if (!r) {
    if (error) *error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
    // Reset so a failed parse never leaves a partly loaded document behind.
    doc.reset();
    return false;
  }
  // Well-formed input whose top level holds no element, for example only a comment, is rejected
  // too.
  if (!XmlRoot(doc)) {
    if (error) *error = "No document element found";
    doc.reset();
    return false;
  }
  return true;
}

}  // namespace

bool XmlTryParse(pugi::xml_document& doc, std::string_view text, std::string* error) {
  return CheckParse(doc, doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8), error);
}

bool XmlTryParseInPlace(pugi::xml_document& doc, std::string& text, std::string* error) {
  return CheckParse(doc, doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8), error);
}

void XmlParse(pugi::xml_document& doc, std::string_view text) {
  std::string error;
  if (!XmlTryParse(doc, text, &error)) throw XmlError(error);
}

void XmlNewDocument(pugi::xml_document& doc, std::string_view root_name) {
  doc.reset();
  // Copied first because a string_view need not be null-terminated.
  doc.append_child(std::string(root_name).c_str());
}

pugi::xml_node XmlRoot(const pugi::xml_document& doc) { return doc.document_element(); }

// Linear scan for the smallest name; strict less keeps the earliest of equal names. With no
// attributes, the empty attribute is returned unchanged.
pugi::xml_attribute XmlFirstAttribute(pugi::xml_node node) {
  pugi::xml_attribute best = node.first_attribute();
  for (pugi::xml_attribute a = best.next_attribute(); a; a = a.next_attribute())
    if (NameLess(a.name(), best.name())) best = a;
  return best;
}

void XmlSetAttribute(pugi::xml_node node, std::string_view name, std::string_view value) {
  const std::string n(name);
  const std::string v(value);
  // An existing attribute keeps its position; only its value changes.
  if (pugi::xml_attribute a = node.attribute(n.c_str())) {
    a.set_value(v.c_str());
    return;
  }
  // Insert before the first attribute whose name sorts after the new one; the
  // element's own attributes are kept in order by every writer of this layer.
  for (pugi::xml_attribute a : node.attributes()) {
    if (NameLess(n.c_str(), a.name())) {
      node.insert_attribute_before(n.c_str(), a).set_value(v.c_str());
      return;
    }
  }
  // Appended when no name sorts after it or the element has no attributes.
  node.append_attribute(n.c_str()).set_value(v.c_str());
}

std::string XmlAttribute(pugi::xml_node node, std::string_view name) {
  return node.attribute(std::string(name).c_str()).value();
}

std::string XmlText(pugi::xml_node node) { return node.text().get(); }

void XmlSetText(pugi::xml_node node, std::string_view text) {
  const std::string t(text);
  if (t.empty()) {
    // An empty text is no text node at all, so the element writes as "<x/>".
    for (pugi::xml_node c = node.first_child(); c;) {
      pugi::xml_node next = c.next_sibling();
      if (IsText(c)) node.remove_child(c);
      c = next;
    }
    return;
  }
  node.text().set(t.c_str());
}

pugi::xml_node XmlAppendTextChild(pugi::xml_node parent, std::string_view name, std::string_view text) {
  pugi::xml_node child = parent.append_child(std::string(name).c_str());
  // An empty text adds no node, matching XmlSetText's empty case.
  if (!text.empty()) child.text().set(std::string(text).c_str());
  return child;
}

// Counts element children only; text, CDATA and comment children are not counted.
size_t XmlElementCount(pugi::xml_node node) {
  size_t n = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++n;
  return n;
}

std::string XmlSerialise(const pugi::xml_document& doc) {
  std::string out;
  // Only an initial capacity; longer output still grows.
  out.reserve(4096);
  out += kXmlDeclarationLine;
  out += '\n';
  // Every top-level node starts at depth 0; declaration and document type nodes fall into
  // WriteNode's default case and write nothing.
  for (pugi::xml_node c : doc.children()) WriteNode(out, c, 0);
  return out;
}

}  // namespace velno
