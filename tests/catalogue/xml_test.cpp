/*
 * Checks the catalogue's XML helpers by their results: the text XmlSerialise writes, how
 * XmlFirstAttribute follows the writer's attribute order, what XmlParse keeps of a document type,
 * and how broken texts are refused. Each test builds a pugi document with XmlNewDocument or a
 * parse, changes it through the helpers, and compares whole strings. Any change in the writer's
 * spacing, sorting or escaping therefore shows up here.
 */
#include <gtest/gtest.h>

#include "catalogue/xml.h"

namespace velno {
namespace {

// Also covers text content: an ampersand and angle brackets in text are escaped, and an empty text
// child is written self-closed as <nameIso/>.
TEST(Xml, WritesDeclarationSortedAttributesAndOneElementPerLine) {
  pugi::xml_document doc;
  XmlNewDocument(doc, "ISOs");
  pugi::xml_node el = XmlRoot(doc).append_child("software");
  // Added in an order unlike the model's: the writer sorts by name, upper case first.
  XmlSetAttribute(el, "size", "12");
  XmlSetAttribute(el, "ZAM_XML", "ZAM_AVR.xml");
  XmlSetAttribute(el, "Persistence", "512");
  XmlSetAttribute(el, "ID", "s-av-1");
  XmlSetAttribute(el, "Overwrite", "1");
  pugi::xml_node entry = XmlRoot(doc).append_child("software");
  XmlSetAttribute(entry, "ID", "x");
  XmlAppendTextChild(entry, "name", "A & B <C>");
  XmlAppendTextChild(entry, "nameIso", "");
  EXPECT_EQ(XmlSerialise(doc),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<ISOs>\n"
            "  <software ID=\"s-av-1\" Overwrite=\"1\" Persistence=\"512\" ZAM_XML=\"ZAM_AVR.xml\" size=\"12\"/>\n"
            "  <software ID=\"x\">\n"
            "    <name>A &amp; B &lt;C&gt;</name>\n"
            "    <nameIso/>\n"
            "  </software>\n"
            "</ISOs>\n");
  // XmlFirstAttribute uses the same sorted order, so it returns "ID" even though "size" was set
  // first.
  EXPECT_STREQ(XmlFirstAttribute(el).name(), "ID");
}

// A root without children is written self-closed. Line breaks and tabs in text and attribute
// values are written as character references, so each element stays on one physical line.
TEST(Xml, EmptyRootAndLineBreaksStayOnOneLine) {
  pugi::xml_document doc;
  XmlNewDocument(doc, "extra");
  EXPECT_EQ(XmlSerialise(doc), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<extra/>\n");

  pugi::xml_node info = XmlAppendTextChild(XmlRoot(doc), "info", "line one\nline two");
  XmlSetAttribute(info, "name", "a\"b\tc");
  const std::string text = XmlSerialise(doc);
  EXPECT_NE(text.find("<info name=\"a&quot;b&#9;c\">line one&#10;line two</info>"), std::string::npos);
  // Read back with the lines joined (as the enciphered store does), the values survive.
  std::string joined;
  // Removing every newline would merge the two lines of text if they were stored raw; the &#10;
  // reference keeps the break.
  for (char c : text)
    if (c != '\n') joined += c;
  pugi::xml_document back;
  XmlParse(back, joined);
  EXPECT_EQ(XmlText(XmlRoot(back).child("info")), "line one\nline two");
  EXPECT_EQ(XmlAttribute(XmlRoot(back).child("info"), "name"), "a\"b\tc");
}

TEST(Xml, FirstAttributeFollowsNameOrderNotTextOrder) {
  pugi::xml_document doc;
  // In byte order "Alpha" comes before the lower-case "date" and "zeta". In the child, "ID" comes
  // before "name", so the child's first attribute value is "y".
  XmlParse(doc, "<r zeta=\"1\" date=\"2023-04-17-09:45\" Alpha=\"2\"><i name=\"x\" ID=\"y\"/></r>");
  EXPECT_STREQ(XmlFirstAttribute(XmlRoot(doc)).name(), "Alpha");
  EXPECT_STREQ(XmlFirstAttribute(XmlRoot(doc).child("i")).value(), "y");
  // Writing a parsed document sorts as well.
  EXPECT_NE(XmlSerialise(doc).find("<r Alpha=\"2\" date=\"2023-04-17-09:45\" zeta=\"1\">"), std::string::npos);
}

TEST(Xml, DocumentTypeIsNeverInterpreted) {
  pugi::xml_document doc;
  // An internal entity is not expanded and an external one is not fetched.
  XmlParse(doc,
           "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"boom\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
           "<r><a>&e;</a><b>&x;</b></r>");
  // The entity references come back as literal text, neither expanded nor resolved.
  EXPECT_EQ(XmlText(XmlRoot(doc).child("a")), "&e;");
  EXPECT_EQ(XmlText(XmlRoot(doc).child("b")), "&x;");
  // The document type is not written back.
  EXPECT_EQ(XmlSerialise(doc).find("DOCTYPE"), std::string::npos);
}

TEST(Xml, BrokenTextsAreErrors) {
  pugi::xml_document doc;
  // The four inputs fail in different ways: empty input, a declaration without a root, an unclosed
  // start tag, and a mismatched end tag.
  for (const char* text : {"", "<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<ISOs><software ID=\"a\"", "<a></b>"}) {
    std::string error;
    // XmlTryParse reports failure by its return value and fills a non-empty message. XmlParse
    // throws XmlError for the same input.
    EXPECT_FALSE(XmlTryParse(doc, text, &error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_THROW(XmlParse(doc, text), XmlError) << text;
  }
}

}  // namespace
}  // namespace velno
