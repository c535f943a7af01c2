// The companion's files on a drive: the configuration rebuilt from the
// inventory, the Windows boot names given back (also against a forged
// configuration), the entries-file line decoder and the removal of one
// installer's lines from the entries file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kestrun/kes_codec.h"
#include "core/cipherfile.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/process.h"
#include "core/root.h"
#include "creation/companion.h"
#include "creation/create_windows.h"
#include "creation/inventory.h"
#include "creation/uninstall.h"
#include "recording_job_events.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

const std::string kCipherTool = std::string(VELNO_BINARY_DIR) + "/tools/velno-cipher";
const std::string kEncodeTool = std::string(VELNO_BINARY_DIR) + "/Kestrun/kestrun_encode";

// Encodes text lines with the companion's own encoder tool; each comes back
// ended by LF. A build without the companion (the sanitizer build) encodes
// with the header the tool is made of.
std::vector<std::string> Encode(const std::vector<std::string>& lines) {
  if (::access(kEncodeTool.c_str(), X_OK) != 0) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string buf(kes_codec_encoded_length(l.size()) + 1, '\0');
      buf.resize(kes_codec_encode(l.data(), l.size(), buf.data(), buf.size()));
      out.push_back(buf);
    }
    return out;
  }
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  ProcessOptions o;
  o.input = input;
  ProcessResult r = RunProcess(kEncodeTool, {}, o);
  EXPECT_TRUE(r.Ok()) << r.errors;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t lf = r.output.find('\n', pos);
    out.push_back(r.output.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

const char* kInventory =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ISOs>\n"
    "  <software ID=\"s-win-10\" Der=\"Windows_installer_DER_kestrun\">\n"
    "    <nameIso>w10.iso</nameIso><nameXML>ZAM_WIN.xml</nameXML><version>1</version>\n"
    "    <name>Windows 10</name><BCD>BCD10</BCD><SRC>src10</SRC><EFI>efi/ms10</EFI>\n"
    "  </software>\n"
    "  <software ID=\"s-lnx-1\" Der=\"\"><nameIso>l.iso</nameIso><nameXML>ZAM_LNX.xml</nameXML><version>2</version></software>\n"
    "  <software ID=\"s-win-7\" Der=\"Windows7_DER_KESTRUN\">\n"
    "    <name>Windows 7</name><BCD>BCD7</BCD><SRC>src7</SRC><EFI>efi/ms7</EFI>\n"
    "  </software>\n"
    "</ISOs>\n";

// The Windows installer of the aside-store tests: its store boot/BCD10, its
// setup folder src10 and its UEFI folder efi/ms10.
Software Installer10() {
  Software installer;
  installer.SetID("s-win-10");
  installer.SetNomeBCD("BCD10");
  installer.SetDirEstrazione("src10");
  installer.SetNomeSoftware("ms10");
  return installer;
}

class CompanionTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_key_ = DataKey;
    DataKey = BuildDataKey();
    root_ = Pf("drive/");
    fs::create_directories(root_);
  }
  void TearDown() override {
    DataKey = saved_key_;
    SetMountTablePath("/proc/self/mounts");
    SetMountPointBase("/mnt/VELNO");
    ProgramFolderTest::TearDown();
  }
  std::string D(const std::string& rel) const { return root_ + rel; }
  // A drive on which installer s-win-10 holds the standard names, with names in other cases.
  void SwitchedDrive() {
    WriteFile(D("VELNO/software.xml"), kInventory);
    ASSERT_TRUE(WriteCompanionConfig(root_));
    WriteFile(D("boot/bcd"), "store");
    WriteFile(D("Sources/recovery.txt"), "some text\nID|s-win-10\n");
    WriteFile(D("efi/Microsoft/boot/bootmgfw.efi"), "efi");
    WriteFile(D("boot/KESTRUN.COM"), "BCD:c:\\boot\\BCD10\r\nSRC:c:\\src10\r\nEFI:c:\\efi\\ms10\r\n");
  }
  std::string root_;

 private:
  std::string saved_key_;
};

TEST_F(CompanionTest, ConfigurationHoldsTheCompanionEntriesInInventoryOrder) {
  WriteFile(D("VELNO/software.xml"), kInventory);
  ASSERT_TRUE(WriteCompanionConfig(root_));
  ProcessResult r = RunProcess(kCipherTool, {"decipher-file", "data", D("boot/ZAM_kes.xml")});
  ASSERT_TRUE(r.Ok()) << r.errors;
  // The stored lines, deciphered and joined: the document with its children in order.
  EXPECT_EQ(r.output,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<ISOs>"
            "<software ID=\"s-win-10\" name=\"Windows 10\">"
            "<DirEstrazione>src10</DirEstrazione><NomeBCD>BCD10</NomeBCD><DirEFI>efi/ms10</DirEFI>"
            "</software>"
            "<software ID=\"s-win-7\" name=\"Windows 7\"><NomeBCD>BCD7</NomeBCD></software>"
            "</ISOs>");
  EXPECT_NE(test::TodaysLog().find("File created"), std::string::npos);

  SoftwarePtr e = ReadCompanionEntry(D("boot/ZAM_kes.xml"), "s-win-10");
  EXPECT_EQ(e->GetID(), "s-win-10");
  EXPECT_EQ(e->GetName(), "Windows 10");
  EXPECT_EQ(e->GetDirEstrazione(), "src10");
  EXPECT_EQ(e->GetNomeBCD(), "BCD10");
  EXPECT_EQ(e->GetNomeSoftware(), "efi/ms10");
  EXPECT_EQ(ReadCompanionEntry(D("boot/ZAM_kes.xml"), "S-WIN-10")->GetID(), "");
  EXPECT_EQ(ReadCompanionEntry(D("boot/missing.xml"), "s-win-10")->GetID(), "");
}

TEST_F(CompanionTest, WithoutCompanionEntriesTheOldConfigurationGoes) {
  WriteFile(D("boot/ZAM_kes.xml"), "old");
  WriteFile(D("VELNO/software.xml"),
            "<?xml version=\"1.0\"?><ISOs><software ID=\"a\" Der=\"Linux_DER\"/></ISOs>");
  ASSERT_TRUE(WriteCompanionConfig(root_));
  EXPECT_FALSE(Exists(D("boot/ZAM_kes.xml")));
  EXPECT_EQ(test::TodaysLog().find("File created"), std::string::npos);

  // Without an inventory the configuration stays as it was; a broken one is refused.
  fs::remove(D("VELNO/software.xml"));
  WriteFile(D("boot/ZAM_kes.xml"), "kept");
  EXPECT_TRUE(WriteCompanionConfig(root_));
  EXPECT_EQ(ReadFile(D("boot/ZAM_kes.xml")), "kept");
  WriteFile(D("VELNO/software.xml"), "<ISOs><software");
  EXPECT_FALSE(WriteCompanionConfig(root_));
  EXPECT_EQ(ReadFile(D("boot/ZAM_kes.xml")), "kept");
}

TEST_F(CompanionTest, DuplicateEntriesApplyInOrder) {
  WriteCipheredFileWithKey(D("boot/ZAM_kes.xml"),
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n"
                           "<software ID=\"x\" name=\"one\"><NomeBCD>B1</NomeBCD><DirEFI>efi/e1</DirEFI></software>\n"
                           "<software ID=\"x\" name=\"two\"><NomeBCD>B2</NomeBCD></software>\n</ISOs>\n",
                           DataKey);
  SoftwarePtr e = ReadCompanionEntry(D("boot/ZAM_kes.xml"), "x");
  EXPECT_EQ(e->GetName(), "two");
  EXPECT_EQ(e->GetNomeBCD(), "B2");
  EXPECT_EQ(e->GetNomeSoftware(), "efi/e1");
}

TEST_F(CompanionTest, RecoveryFileIdIsTheSecondPartOfTheLastIdLine) {
  struct Case {
    std::string text, id;
  } cases[] = {
      {"ID|s-win-1\n", "s-win-1"},
      {"id| s-a\r\nhidden|s-b\n", "s-b"},          // "hidden" holds the letters "id"
      {"ID|s-a\nID without part\n", "s-a"},         // a line without a second part is skipped
      {"nothing here\n", ""},
      {"ID||| s-c |x\n", "s-c "},
  };
  for (const auto& c : cases) {
    WriteFile(D("r.txt"), c.text);
    EXPECT_EQ(ReadRecoveryId(D("r.txt")), c.id) << c.text;
  }
}

TEST_F(CompanionTest, RestoreGivesTheInstallerItsOwnNamesBack) {
  SwitchedDrive();
  RestoreWindowsBootNames(root_);
  EXPECT_TRUE(Exists(D("boot/BCD10")));
  EXPECT_FALSE(Exists(D("boot/bcd")));
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
  EXPECT_FALSE(Exists(D("Sources")));
  EXPECT_TRUE(Exists(D("efi/ms10/boot/bootmgfw.efi")));
  EXPECT_FALSE(Exists(D("efi/Microsoft")));
  EXPECT_EQ(ReadFile(D("boot/KESTRUN.COM")), "kestrun file configuration\r\n");
}

TEST_F(CompanionTest, RestoreNeverReplacesAnExistingName) {
  SwitchedDrive();
  WriteFile(D("boot/BCD10"), "other store");
  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("boot/BCD10")), "other store");
  EXPECT_EQ(ReadFile(D("boot/bcd")), "store");
  // The other renames still ran.
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
  EXPECT_TRUE(Exists(D("efi/ms10")));
}

TEST_F(CompanionTest, ForgedConfigurationRenamesNothing) {
  SwitchedDrive();
  fs::remove(D("boot/KESTRUN.COM"));
  WriteCipheredFileWithKey(D("boot/ZAM_kes.xml"),
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n"
                           "<software ID=\"s-win-10\" name=\"x\">"
                           "<DirEstrazione>../outside</DirEstrazione>"
                           "<NomeBCD>../VELNO/software.xml</NomeBCD>"
                           "<DirEFI>efi/../../escaped</DirEFI></software>\n</ISOs>\n",
                           DataKey);
  const std::string inventory = ReadFile(D("VELNO/software.xml"));
  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("VELNO/software.xml")), inventory);
  EXPECT_EQ(ReadFile(D("boot/bcd")), "store");
  EXPECT_TRUE(Exists(D("Sources/recovery.txt")));
  EXPECT_TRUE(Exists(D("efi/Microsoft/boot/bootmgfw.efi")));
  EXPECT_FALSE(Exists(Pf("outside")));
  EXPECT_FALSE(Exists(Pf("escaped")));
  // A missing state file is not created.
  EXPECT_FALSE(Exists(D("boot/KESTRUN.COM")));
}

// The first switch of an installer on a drive whose boot/BCD is another
// item's: that store is put aside, not overwritten, and giving the names
// back puts it in its place again.
TEST_F(CompanionTest, AnOlderBootStoreOutlivesTheSwitchAndComesBackWithTheNames) {
  WriteFile(D("VELNO/software.xml"), kInventory);
  ASSERT_TRUE(WriteCompanionConfig(root_));
  WriteFile(D("boot/BCD"), "store of a PE item");
  WriteFile(D("boot/BCD10"), "store 10");
  WriteFile(D("src10/recovery.txt"), "ID|s-win-10\n");
  WriteFile(D("efi/ms10/boot/bootmgfw.efi"), "efi");
  FirstWindowsSwitch(root_, Installer10());
  EXPECT_EQ(ReadFile(D("boot/BCD")), "store 10");
  EXPECT_EQ(ReadFile(D("boot/KESTRUN.COM")), "BCD:c:\\boot\\BCD10\r\nSRC:c:\\src10\r\nEFI:c:\\efi\\ms10\r\n");

  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("boot/BCD10")), "store 10");
  EXPECT_EQ(ReadFile(D("boot/BCD")), "store of a PE item");
  EXPECT_FALSE(Exists(D("boot/") + std::string(kBcdAside)));
  EXPECT_FALSE(Exists(D("boot/") + std::string(kBcdAsideRecord)));
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
  EXPECT_TRUE(Exists(D("efi/ms10/boot/bootmgfw.efi")));
  EXPECT_EQ(ReadFile(D("boot/KESTRUN.COM")), "kestrun file configuration\r\n");
}

// A boot/BCD.VELNO-OLD that the switch did not make (its place aside was
// taken, so the installer's store kept its own name) stays where it is, and
// so does the other item's boot/BCD: neither takes a name the switch never
// gave, also once the installer's own store is gone.
TEST_F(CompanionTest, RestoreMovesOnlyTheStoresTheSwitchMoved) {
  WriteFile(D("VELNO/software.xml"), kInventory);
  ASSERT_TRUE(WriteCompanionConfig(root_));
  WriteFile(D("boot/BCD"), "store of a PE item");
  WriteFile(D("boot/") + std::string(kBcdAside), "a file of before");
  WriteFile(D("boot/BCD10"), "store 10");
  WriteFile(D("src10/recovery.txt"), "ID|s-win-10\n");
  FirstWindowsSwitch(root_, Installer10());
  ASSERT_EQ(ReadFile(D("boot/BCD")), "store of a PE item");
  fs::remove(D("boot/BCD10"));
  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("boot/BCD")), "store of a PE item");
  EXPECT_FALSE(Exists(D("boot/BCD10")));
  EXPECT_EQ(ReadFile(D("boot/") + std::string(kBcdAside)), "a file of before");
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
}

// With no boot/BCD at all, a boot/BCD.VELNO-OLD that no record names as put
// aside by the switch still keeps its name: the free name alone never makes
// it the drive's boot store.
TEST_F(CompanionTest, AStrayAsideStoreTakesNoFreeName) {
  SwitchedDrive();
  fs::remove(D("boot/bcd"));
  WriteFile(D("boot/") + std::string(kBcdAside), "a file of before");
  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("boot/") + std::string(kBcdAside)), "a file of before");
  EXPECT_FALSE(Exists(D("boot/BCD")));
  EXPECT_FALSE(Exists(D("boot/bcd")));
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
}

// Removing an item that is no Windows item and owns boot/BCD while the switch
// keeps its store aside: the names go back first, so the removal takes the
// item's own store and the installer keeps its store.
TEST_F(CompanionTest, ARemovalInBootGivesTheNamesBackFirst) {
  WriteFile(D("VELNO/software.xml"), kInventory);
  ASSERT_TRUE(WriteCompanionConfig(root_));
  WriteFile(D("boot/BCD"), "store of a PE item");
  WriteFile(D("pe/pe.wim"), "pe");
  WriteFile(D("boot/BCD10"), "store 10");
  WriteFile(D("src10/recovery.txt"), "ID|s-win-10\n");
  FirstWindowsSwitch(root_, Installer10());
  ASSERT_EQ(ReadFile(D("boot/BCD")), "store 10");
  WriteFile(D("VELNO/_uninstall"), "[Folders]\n/boot/BCD=1\n/pe=1\n\n[s-ut-pe]\nNomeFileISO=pe.iso\n");
  auto pe = std::make_shared<Software>();
  pe->SetID("s-ut-pe");
  pe->SetName("PE tool");
  pe->SetCatalogueFile("ZAM_UTI.xml");
  pe->GetRegole()->push_back(std::make_shared<Rule>("Uninstall", "/boot/BCD /pe"));
  test::RecordingJobEvents events;
  WorkerRegistry registry;
  UninstallStart start;
  start.mount_point = Pf("drive");
  start.device = "/dev/sdz1";
  // The drive at a mount point of the program's, named in a mount table of the test's.
  SetMountPointBase(Pf("drive"));
  WriteFile(Pf("mounts"), "/dev/sdz1 " + Pf("drive") + " vfat rw 0 0\n");
  SetMountTablePath(Pf("mounts"));
  ASSERT_TRUE(StartUninstall(pe, start, events, {}, registry));
  events.WhilePumping([&] { registry.JoinAll(); });
  EXPECT_EQ(ReadFile(D("boot/BCD10")), "store 10");
  EXPECT_FALSE(Exists(D("boot/BCD")));
  EXPECT_FALSE(Exists(D("boot/") + std::string(kBcdAside)));
  EXPECT_FALSE(Exists(D("pe")));
  EXPECT_TRUE(Exists(D("src10/recovery.txt")));
}

TEST_F(CompanionTest, RestoreWithoutRecoveryFileOrConfigurationChangesNothing) {
  SwitchedDrive();
  fs::remove(D("boot/ZAM_kes.xml"));
  RestoreWindowsBootNames(root_);
  EXPECT_TRUE(Exists(D("boot/bcd")));
  EXPECT_NE(test::TodaysLog().find("Kestrun configuration not found: names not have been reset"),
            std::string::npos);
  ASSERT_TRUE(WriteCompanionConfig(root_));
  fs::remove(D("Sources/recovery.txt"));
  RestoreWindowsBootNames(root_);
  EXPECT_TRUE(Exists(D("boot/bcd")));
  EXPECT_TRUE(Exists(D("Sources")));
  EXPECT_NE(ReadFile(D("boot/KESTRUN.COM")), "kestrun file configuration\r\n");
}

// Drive files are read only when they are regular files below the drive: a
// FIFO (which would wait for a writer for ever) or a link out of the drive
// answers at once with a log line.
TEST_F(CompanionTest, FifoOrOutsideLinkOnTheDriveAnswersAtOnce) {
  SwitchedDrive();
  const std::string recovery = D("Sources/recovery.txt");
  fs::remove(recovery);
  ASSERT_EQ(::mkfifo(recovery.c_str(), 0644), 0);
  RestoreWindowsBootNames(root_);
  EXPECT_EQ(ReadFile(D("boot/bcd")), "store");  // no installer named: nothing renamed
  EXPECT_TRUE(Exists(D("efi/Microsoft")));
  EXPECT_EQ(ReadRecoveryId(recovery), "");
  EXPECT_FALSE(RecoveryFileNamesId(recovery, "s-win-10"));
  EXPECT_NE(test::TodaysLog().find("Recovery file not read: " + recovery + ": not a regular file"), std::string::npos);

  const std::string inventory = D("VELNO/software.xml");
  fs::remove(inventory);
  ASSERT_EQ(::mkfifo(inventory.c_str(), 0644), 0);
  EXPECT_FALSE(WriteCompanionConfig(root_));
  EXPECT_NE(test::TodaysLog().find("Kestrun configuration not written: cannot read " + inventory +
                                   ": not a regular file"),
            std::string::npos);
  EXPECT_THROW(LoadDriveSoftwareList(root_), InventoryError);
  // A link to an inventory outside the drive is not followed.
  fs::remove(inventory);
  WriteFile(Pf("elsewhere.xml"), kInventory);
  fs::create_symlink(Pf("elsewhere.xml"), inventory);
  EXPECT_THROW(LoadDriveSoftwareList(root_), InventoryError);
  EXPECT_FALSE(WriteCompanionConfig(root_));
}

TEST(CompanionDecode, DecodeHexLineAgreesWithTheEncoder) {
  const std::string text = "ID:s-win-10 BCD:BCD10 SRC:src10 EFI:ms10";
  auto encoded = Encode({text});
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ(DecodeHexLine(encoded[0]), text);
  EXPECT_EQ(DecodeHexLine(encoded[0] + "7"), text);  // an odd last character is ignored
  EXPECT_EQ(DecodeHexLine(""), "");
  std::string lower = encoded[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(DecodeHexLine(lower), text);
}

TEST(CompanionDecode, EntryIdMatchesTheWholeToken) {
  EXPECT_TRUE(EntryHasId("ID:s-1 BCD:b", "s-1"));
  EXPECT_TRUE(EntryHasId("BCD:b   ID:s-1", "s-1"));
  EXPECT_FALSE(EntryHasId("ID:s-10 BCD:b", "s-1"));
  EXPECT_FALSE(EntryHasId("ID:S-1", "s-1"));
  EXPECT_FALSE(EntryHasId("XID:s-1", "s-1"));
  EXPECT_FALSE(EntryHasId("ID:", ""));
}

TEST_F(CompanionTest, EntriesFileLosesTheItemsLinesOnly) {
  auto e = Encode({"ID:s-1 header", "ID:s-1 BCD:B1 SRC:S1 EFI:E1", "ID:s-10 BCD:B10 SRC:S10 EFI:E10",
                   "ID:s-2 BCD:B2 SRC:S2 EFI:E2", "ID:s-3 BCD:B3 SRC:S3 EFI:E3"});
  // CR LF line ends, and a last line without a line end.
  const std::string old = e[0] + "\r\n" + e[1] + "\r\n" + e[2] + "\n" + e[3] + "\n" + e[4];
  WriteFile(D("boot/ZAM_KES_EFI.COM"), old);
  WriteFile(D("boot/ZAM_KES_EFI.COM.OLD"), "older");
  ASSERT_TRUE(RemoveEntriesFileLines(root_, "s-1"));
  EXPECT_EQ(ReadFile(D("boot/ZAM_KES_EFI.COM")), e[2] + "\n" + e[3] + "\n" + e[4] + "\n");
  EXPECT_EQ(ReadFile(D("boot/ZAM_KES_EFI.COM.OLD")), old);
  EXPECT_FALSE(Exists(D("boot/_ZAM_KES_EFI.COM")));
}

TEST_F(CompanionTest, StaleStagingFileComesFirst) {
  auto e = Encode({"header", "ID:s-1 BCD:B1", "ID:s-2 BCD:B2"});
  const std::string old = e[0] + "\n" + e[1] + "\n" + e[2] + "\n";
  WriteFile(D("Boot/zam_kes_efi.com"), old);
  WriteFile(D("Boot/_ZAM_KES_EFI.COM"), "STALE\n");
  ASSERT_TRUE(RemoveEntriesFileLines(root_, "s-2"));
  EXPECT_EQ(ReadFile(D("Boot/ZAM_KES_EFI.COM")), "STALE\n" + e[0] + "\n" + e[1] + "\n");
  EXPECT_EQ(ReadFile(D("Boot/ZAM_KES_EFI.COM.OLD")), old);
  EXPECT_FALSE(Exists(D("Boot/zam_kes_efi.com")));
  EXPECT_FALSE(RemoveEntriesFileLines(Pf("nodrive/"), "s-2"));
}

}  // namespace
}  // namespace velno
