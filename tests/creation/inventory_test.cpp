/*
 * Tests UpdateSoftwareXml, which writes the drive's VELNO/software.xml inventory from a job's
 * items, and LoadDriveSoftwareList, which reads back the listed IDs. Each test runs jobs against a
 * fresh drive and Temp folder under the fixture. It then reads the entries back with pugixml
 * through Entry to check element order, how placeholders in menu lines are filled, the UEFI marker
 * rule and the errors on a damaged file.
 */
#include "creation/inventory.h"

#include <pugixml.hpp>

#include <filesystem>

#include "catalogue/user_catalogues.h"
#include "core/helpers.h"
#include "create_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class InventoryTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    drive_ = Pf("drive") + "/";
    temp_ = Pf("Temp");
    fs::create_directories(drive_);
    fs::create_directories(temp_);
  }
  // Loads the inventory afresh into doc and returns the software element whose ID attribute
  // matches. The node is empty when nothing matches, so callers test it before use, and doc must
  // outlive the returned node.
  pugi::xml_node Entry(pugi::xml_document& doc, const std::string& id) {
    EXPECT_TRUE(doc.load_file((drive_ + kInventoryFile).c_str()));
    return doc.document_element().find_child_by_attribute("software", "ID", id.c_str());
  }
  std::string drive_, temp_;
  SoftwareList derived_;
};

TEST_F(InventoryTest, FirstJobCreatesTheFileAndSecondAppendsOnlyNewEntries) {
  auto lnx = Item("s-lnx-1", "Debian", "ZAM_LNX.xml");
  lnx->SetNameISO("debian.iso");
  lnx->SetVersion("12");
  lnx->SetIsoFile("deb 12.iso");
  AddRule(*lnx, "Extract", "x");
  AddRule(*lnx, "PathMenuUSB", "label NomeISO|kernel /NomeFileIso");
  AddRule(*lnx, "PathMenuEFI", "linux ID-ISO-Windows.cfg");
  UpdateSoftwareXml(drive_, temp_, {lnx}, derived_);
  ASSERT_TRUE(Exists(drive_ + "VELNO/software.xml"));
  // The job also leaves software.xml.back, and it must equal the file that was written.
  EXPECT_EQ(ReadFile(drive_ + "VELNO/software.xml"), ReadFile(drive_ + "VELNO/software.xml.back"));

  pugi::xml_document doc;
  pugi::xml_node e = Entry(doc, "s-lnx-1");
  ASSERT_TRUE(e);
  EXPECT_STREQ(doc.document_element().name(), "ISOs");
  EXPECT_STREQ(e.first_attribute().name(), "ID");
  EXPECT_STREQ(e.first_attribute().next_attribute().name(), "Der");
  std::vector<std::string> names;
  for (auto c : e.children()) names.push_back(std::string(c.name()) + "=" + c.text().get());
  // Placeholders are filled from the item. NomeISO becomes the image file name with spaces turned
  // to hyphens ("deb 12.iso" gives "deb-12.iso"), NomeFileIso keeps the name as it is, and
  // ID-ISO-Windows becomes the item's ID.
  EXPECT_EQ(names, (std::vector<std::string>{"nameIso=debian.iso", "nameXML=ZAM_LNX.xml", "version=12",
                                             "PathMenuUSB=label deb-12.iso|kernel /deb 12.iso",
                                             "PathMenuEFI=linux s-lnx-1.cfg"}));

  // A second job: the listed item keeps its entry, the new one goes last.
  lnx->SetVersion("13");
  auto ut = Item("s-ut-2", "Tool", "ZAM_UTI.xml");
  ut->SetHasTipo(true);
  ut->SetTipo("Utility");
  UpdateSoftwareXml(drive_, temp_, {lnx, ut}, derived_);
  EXPECT_EQ(LoadDriveSoftwareList(drive_), (std::vector<std::string>{"s-lnx-1", "s-ut-2"}));
  pugi::xml_document doc2;
  // An item that is already listed keeps its old entry, so the version stays 12 even though the
  // item now says 13.
  EXPECT_STREQ(Entry(doc2, "s-lnx-1").child_value("version"), "12");
  EXPECT_STREQ(Entry(doc2, "s-ut-2").child_value("tipo"), "Utility");
}

TEST_F(InventoryTest, CompanionInstallerEntryAndItsUefiLineNeedTheMarker) {
  auto der = Item("", "Windows_installer_DER_kestrun", "ZAM_DER.xml");
  AddRule(*der, "PathMenuUSB", "kernel /DirEstrazione/boot");
  AddRule(*der, "PathMenuEFI", "chain /efi/NomeSoftware");
  derived_.push_back(der);
  auto win = Item("s-win-Ins-11", "Win 11", "ZAM_WIN.xml");
  win->SetDerived(true);
  win->SetDerivata("Windows_installer_DER_kestrun");
  win->SetDirEstrazione("iso_w11|w11");
  win->SetNomeBCD("bcd11");
  win->SetNomeSoftware("w11efi");

  UpdateSoftwareXml(drive_, temp_, {win}, derived_);
  pugi::xml_document doc;
  pugi::xml_node e = Entry(doc, "s-win-Ins-11");
  EXPECT_STREQ(e.attribute("Der").value(), "Windows_installer_DER_kestrun");
  EXPECT_STREQ(e.child_value("name"), "Win 11");
  EXPECT_STREQ(e.child_value("BCD"), "bcd11");
  // SRC keeps the whole extraction value, while DirEstrazione in the menu line takes only the part
  // after the bar, w11.
  EXPECT_STREQ(e.child_value("SRC"), "iso_w11|w11");
  EXPECT_STREQ(e.child_value("EFI"), "efi/w11efi");
  EXPECT_STREQ(e.child_value("PathMenuUSB"), "kernel /w11/boot");  // the drive part
  EXPECT_FALSE(e.child("PathMenuEFI")) << "no marker file: no UEFI line";

  // With the marker in the tree's sources folder the next drive gets it.
  fs::remove_all(drive_ + "VELNO");
  fs::create_directories(temp_ + "/sources");
  WriteFile(temp_ + "/sources/s-win-Ins-11.txt", "");
  UpdateSoftwareXml(drive_, temp_, {win}, derived_);
  pugi::xml_document doc2;
  EXPECT_STREQ(Entry(doc2, "s-win-Ins-11").child_value("PathMenuEFI"), "chain /efi/w11efi");

  // An ID that climbs out of the roots finds no marker.
  win->SetID("../../s-win");
  fs::remove_all(drive_ + "VELNO");
  // Temp/sources/../../s-win.txt resolves to this file, so a marker lookup that followed the ID's
  // climb would find it.
  WriteFile(Pf("s-win.txt"), "");
  UpdateSoftwareXml(drive_, temp_, {win}, derived_);
  pugi::xml_document doc3;
  EXPECT_FALSE(Entry(doc3, "../../s-win").child("PathMenuEFI"));
}

TEST_F(InventoryTest, HandOverImageNameServesTheWholeJobAndGoes) {
  // The second line of this file, with its space turned to a hyphen, replaces NomeISO in every
  // item of the job.
  WriteFile(Pf("CFG/TestoNomeISO.txt"), "first\nmy image.iso\n");
  auto a = Item("a", "A", "ZAM_LNX.xml");
  auto b = Item("b", "B", "ZAM_EXT.xml");
  a->SetIsoFile("a.iso");
  b->SetIsoFile("sub/b c.iso");
  AddRule(*a, "PathMenuUSB", "NomeISO");
  AddRule(*b, "CreaMenuGRUB2", "NomeISO name_iso");
  UpdateSoftwareXml(drive_, temp_, {a, b}, derived_);
  pugi::xml_document doc;
  EXPECT_STREQ(Entry(doc, "a").child_value("PathMenuUSB"), "my-image.iso");
  // name_iso takes the target name the job gives b's image, built from the file name alone,
  // without the sub folder.
  EXPECT_EQ(Entry(doc, "b").child_value("CreaMenuGRUB2"), "my-image.iso " + ExtraImageTargetName("b c.iso"));
  // The file is removed once the job has used it.
  EXPECT_FALSE(Exists(Pf("CFG/TestoNomeISO.txt")));
}

// An Extra item in "EFI File" mode: its menu file and its entry name the
// file where the job copies it, under the name the job gives it.
TEST_F(InventoryTest, EfiFileExtraItemStartsItsCopy) {
  auto efi = Item("s-ex-ISO-0-7", "My Tool", "ZAM_EXT.xml");
  efi->SetIsoFile("/isos/my tool.efi");
  AddRule(*efi, "CreaMenuGRUB2", ExtraTemplate(kBootEfiFile));
  UpdateSoftwareXml(drive_, temp_, {efi}, derived_);
  pugi::xml_document doc;
  const std::string t = ExtraImageTargetName("my tool.efi");
  EXPECT_EQ(Entry(doc, "s-ex-ISO-0-7").child_value("CreaMenuGRUB2"),
            "Extra\\" + t + ".cfg|My Tool - EFI|echo \" .. starting EFI " + t + "\"|chainloader /Extra/" + t +
                "|# Testing EFI");
}

TEST_F(InventoryTest, ExtractionFolderOfOneItemDoesNotLeakIntoTheNext) {
  auto d1 = Item("d1", "D1", "ZAM_LNX.xml");
  d1->SetDerived(true);
  d1->SetDirEstrazione("one");
  auto plain = Item("p", "P", "ZAM_LNX.xml");
  plain->SetDirEstrazione("own");
  for (auto* s : {d1.get(), plain.get()}) AddRule(*s, "PathMenuUSB", "[DirEstrazione]");
  UpdateSoftwareXml(drive_, temp_, {d1, plain}, derived_);
  pugi::xml_document doc;
  EXPECT_STREQ(Entry(doc, "d1").child_value("PathMenuUSB"), "[one]");
  // Only the derived item's extraction folder fills the placeholder. The plain item gets an empty
  // value, and d1's "one" does not carry over to it.
  EXPECT_STREQ(Entry(doc, "p").child_value("PathMenuUSB"), "[]");
}

TEST_F(InventoryTest, DamagedInventoryIsAnError) {
  fs::create_directories(drive_ + "VELNO");
  WriteFile(drive_ + "VELNO/software.xml", "<ISOs><software ID='x'>");
  EXPECT_THROW(UpdateSoftwareXml(drive_, temp_, {Item("y", "Y", "ZAM_LNX.xml")}, derived_), InventoryError);
  EXPECT_THROW(LoadDriveSoftwareList(drive_), InventoryError);
  // Both calls throw, and the damaged file is left exactly as it was.
  EXPECT_EQ(ReadFile(drive_ + "VELNO/software.xml"), "<ISOs><software ID='x'>");
}

}  // namespace
}  // namespace velno::test
