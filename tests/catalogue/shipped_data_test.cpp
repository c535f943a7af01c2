// The shipped catalogue sources of data/CFG, enciphered with the velno-cipher
// tool exactly as the build does, loaded through the program's loaders.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "catalogue/catalogue.h"
#include "catalogue/xml.h"
#include "catalogue_fixture.h"
#include "core/ini.h"
#include "core/helpers.h"
#include "core/process.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// Before each test, every .xml file of the source tree's data/CFG folder is run through the cipher
// tool with the "encipher-file data" command, and the output is written under the same file name
// in a CFG folder. The tests then load real shipped content, not hand-written fixtures.
class ShippedDataTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    for (const auto& e : fs::directory_iterator(std::string(VELNO_SOURCE_DIR) + "/data/CFG")) {
      // Only catalogue XML files are enciphered; any other file in the folder is skipped.
      if (e.path().extension() != ".xml") continue;
      const ProcessResult r = RunProcess(VELNO_CIPHER_TOOL, {"encipher-file", "data", e.path().string(),
                                                             Pf("CFG/" + e.path().filename().string())});
      // An ASSERT inside SetUp stops the setup at the first file the tool fails on and fails the
      // test, printing the tool's error text.
      ASSERT_TRUE(r.Ok()) << r.errors;
    }
  }
};

TEST_F(ShippedDataTest, CataloguesLoadAndHangTogether) {
  Catalogue cat;
  cat.LoadCatalogues();
  EXPECT_TRUE(ui.shown.empty());  // nothing missing, nothing damaged

  // Each of the five date fields must be filled in by the load; an empty one means a catalogue did
  // not set it.
  EXPECT_FALSE(cat.Dates.AV.empty());
  EXPECT_FALSE(cat.Dates.UT.empty());
  EXPECT_FALSE(cat.Dates.LNX.empty());
  EXPECT_FALSE(cat.Dates.DER.empty());
  EXPECT_FALSE(cat.Dates.SOF.empty());

  // Names of the derived install scripts, gathered first so each catalogue item's Derivata can be
  // looked up among them below.
  std::set<std::string> derived;
  for (const auto& d : cat.ListaSoftDER) {
    derived.insert(d->GetName());
    EXPECT_FALSE(d->GetRegole()->empty()) << d->GetName();
    // The check ignores case, so "Windows", "WINDOWS" and "windows" are all refused anywhere in a
    // derived name.
    EXPECT_FALSE(ContainsNoCase(d->GetName(), "windows")) << "not for this platform: " << d->GetName();
  }
  EXPECT_GE(derived.size(), 3u);

  // One set shared by all four tabs, so an identifier repeated across two catalogues fails just as
  // one repeated inside a single catalogue does.
  std::set<std::string> ids;
  for (CatalogueTab tab : {CatalogueTab::Antivirus, CatalogueTab::Utility, CatalogueTab::Linux, CatalogueTab::SoftEng}) {
    const SoftwareList& list = cat.ListOf(tab);
    EXPECT_GE(list.size(), 3u);
    EXPECT_GE(cat.CategoriesOf(tab).size(), 1u);
    for (const auto& item : list) {
      EXPECT_TRUE(ids.insert(item->GetID()).second) << "identifier used twice: " << item->GetID();
      EXPECT_FALSE(item->GetName().empty());
      EXPECT_FALSE(item->GetNameISO().empty());
      EXPECT_EQ(item->GetLinkDownload().rfind("http://", 0), 0u) << item->GetID();
      // Useful Software items skip the derived-script and folder checks that follow.
      if (tab == CatalogueTab::SoftEng) continue;
      // Every catalogue item runs a derived install script and has a folder.
      EXPECT_TRUE(item->GetDerived()) << item->GetID();
      EXPECT_TRUE(derived.count(item->GetDerivata())) << item->GetID();
      EXPECT_TRUE(IsSafeFolderValue(item->GetDirEstrazione()));
      EXPECT_FALSE(item->GetDirEstrazione().empty()) << item->GetID();
    }
  }
  // The persistence-capable live system passes its flag on.
  bool persistent = false;
  // The flags are ORed together, so the test passes when at least one Linux item carries the
  // persistence flag.
  for (const auto& item : cat.ListaSoftLNX) persistent |= item->GetCreaPersistenza();
  EXPECT_TRUE(persistent);

  IniFile iso(Pf("CFG/ISO.ini"));
  EXPECT_FALSE(iso.ReadSection("NotISO").empty());
  EXPECT_FALSE(iso.ReadSection("NotUSB").empty());
}

// Reads the tools catalogue straight through the cipher reader and the XML helpers, without going
// through Catalogue, so its raw layout can be checked.
TEST_F(ShippedDataTest, ToolsCatalogueHasNamedToolsWithDecipherableRules) {
  pugi::xml_document doc;
  XmlParse(doc, ReadCipheredFile(Pf("CFG/ZAM_TLS.xml")));
  size_t tools = 0;
  for (pugi::xml_node tool : XmlRoot(doc).children()) {
    ++tools;
    // One attribute only, so that every order of attributes finds the name first.
    EXPECT_EQ(std::distance(tool.attributes_begin(), tool.attributes_end()), 1);
    EXPECT_STREQ(XmlFirstAttribute(tool).name(), "name");
    size_t menus = 0;
    // A tool's rules are the children of its first child element.
    for (pugi::xml_node rule : tool.first_child().children()) {
      // Every rule's text is deciphered, so a rule that does not decipher fails here even when it
      // is not a PathMenuUSB rule.
      const std::string value = DecipherText(XmlText(rule), DataKey);
      if (XmlAttribute(rule, "name") == "PathMenuUSB") {
        ++menus;
        // Each PathMenuUSB value must contain at least one '|'.
        EXPECT_NE(value.find('|'), std::string::npos) << value;
      }
    }
    // A tool with no PathMenuUSB rule fails.
    EXPECT_GE(menus, 1u);
  }
  EXPECT_GE(tools, 3u);
}

}  // namespace
}  // namespace velno::test
