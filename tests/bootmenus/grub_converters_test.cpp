// The two menu converters: syslinux menu -> GRUB2 file and GRUB2 menu ->
// syslinux file, with hostile words from an image's own menu.
#include "bootmenus/grub_converters.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "bootmenus/grub_text.h"
#include "grub_check.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// Each test gets a temporary target folder used as the converters' root, and an item from the
// Linux catalogue with its own help text and extraction folder. The web root variable is pinned so
// that the header MenuGrub2ToSyslinux writes is the same on every run.
class GrubConvertersTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    // The catalogue file picks the category frame around the entries: ZAM_LNX.xml gives the
    // "Linux" entry loading /boot/grub/linux.cfg, as in kLinuxFrame.
    item.SetCatalogueFile("ZAM_LNX.xml");
    // This text is echoed for any syslinux entry that has no TEXT HELP block of its own.
    item.SetTextHelp("Item help");
    // "live1" takes the place of the word DirEstrazione in converted GRUB2 titles.
    item.SetDirEstrazione("live1");
  }
  // The trailing slash matters: the converters join the root straight to the relative path, as the
  // logged "ROOTisolinux/isolinux.cfg" paths show.
  std::string Root() const { return target.path() + "/"; }
  // Writes the syslinux menu, converts it in the given mode and returns the GRUB2 text. The
  // default "USB" mode rewrites boot=cdrom to boot=usb, while "ISO" keeps it.
  std::string Euristico(const std::string& syslinux, const std::string& mode = "USB") {
    WriteFile(target / "isolinux/isolinux.cfg", syslinux);
    MenuEuristico(item, "isolinux/isolinux.cfg", "boot/grub/item.cfg", Root(), mode);
    // Each converted file must also pass the GRUB2 script check, not just match the expected text.
    EXPECT_TRUE(test::GrubScriptOk(target / "boot/grub/item.cfg"));
    return ReadFile(target / "boot/grub/item.cfg");
  }
  // Converts a GRUB2 menu into VELNO/item.cfg and returns only the entries, without the fixed
  // header.
  std::string ToSyslinux(const std::string& grub, const std::string& mode = "USB") {
    WriteFile(target / "boot/grub/grub.cfg", grub);
    MenuGrub2ToSyslinux(item, "boot/grub/grub.cfg", "VELNO/item.cfg", Root(), mode);
    std::string out = ReadFile(target / "VELNO/item.cfg");
    // The header takes 28 lines; return what follows it.
    size_t pos = 0;
    // The header written by MenuGrub2ToSyslinux is 28 lines, ending with a lone "#", so the result
    // starts at the first entry's "#" line.
    for (int i = 0; i < 28; ++i) pos = out.find('\n', pos) + 1;
    return out.substr(pos);
  }
  Software item;
  test::TempDir target;
  test::EnvVar web_root_{"VELNO_WEB_ROOT", "http://127.0.0.1:1"};
};

// The category frame that the converter writes both before and after a Linux-catalogue item's
// entries.
const char* const kLinuxFrame =
    "menuentry \"Linux\" {\n"
    "    echo \"Loading Linux menu...\"\n"
    "    configfile /boot/grub/linux.cfg\n"
    "}\n";

// Only entries with a kernel and an append line come through. The stray "menu label" before any
// label is ignored, and "nomenu", which has no append line, is dropped without a log line.
TEST_F(GrubConvertersTest, EuristicoWritesOneEntryPerCompleteSyslinuxEntry) {
  const std::string menu =
      "default vesamenu.c32\n"
      "menu label Stray before any label\n"
      "label live\r\n"
      "  menu label Live System\n"
      "  kernel /live/vmlinuz\n"
      "  append initrd=/live/initrd.img BOOT=CDROM quiet\n"
      "  text help\n"
      "     Start the live system\n"
      "  endtext\n"
      "label nomenu\n"
      "  kernel /x\n"
      "label safe\n"
      "  menu label\n"
      "  kernel /live/vmlinuz\n"
      "  initrd /live/initrd2.img\n"
      "  append nomodeset\n";
  // "Live System" gets a two-space indent and its help line keeps one leading blank. BOOT=CDROM
  // becomes boot=usb in USB mode, and initrd= moves out of the kernel line onto an initrd line.
  // The CRLF after "label live" is tolerated. "safe" has an empty menu label, so its label name is
  // the title, and the item's help is echoed.
  std::string expected = std::string(kLinuxFrame) +
                         "\n"
                         "menuentry \"  Live System\" {\n"
                         "    echo \" Start the live system\"\n"
                         "    linux /live/vmlinuz boot=usb quiet\n"
                         "    initrd /live/initrd.img\n"
                         "}\n"
                         "\n"
                         "menuentry \"  safe\" {\n"
                         "    echo \"Item help\"\n"
                         "    linux /live/vmlinuz nomodeset\n"
                         "    initrd /live/initrd2.img\n"
                         "}\n"
                         "\n" +
                         kLinuxFrame;
  EXPECT_EQ(Euristico(menu), expected);
}

TEST_F(GrubConvertersTest, EuristicoImageModeKeepsBootOptionAndEmptyMenuGivesTwoFrames) {
  // In ISO mode boot=cdrom stays. With no initrd, an empty line stands where the initrd line would
  // be, hence "\n\n}".
  std::string out = Euristico("label a\n kernel /k\n append boot=cdrom\n", "ISO");
  EXPECT_NE(out.find("    linux /k boot=cdrom\n\n}"), std::string::npos) << out;

  test::TempDir other;
  // On a second root with an Antivirus item, the only entry lacks an append line, so just the two
  // frames remain, and the frame follows the new catalogue.
  WriteFile(other / "m.cfg", "label a\n kernel /k\n");
  item.SetCatalogueFile("ZAM_AVR.xml");
  MenuEuristico(item, "m.cfg", "g.cfg", other.path() + "/", "USB");
  EXPECT_EQ(ReadFile(other / "g.cfg"),
            "menuentry \"Antivirus\" {\n    echo \"Loading Antivirus menu...\"\n"
            "    configfile /boot/grub/antivirus.cfg\n}\n\n"
            "menuentry \"Antivirus\" {\n    echo \"Loading Antivirus menu...\"\n"
            "    configfile /boot/grub/antivirus.cfg\n}\n");
}

// What an image's syslinux menu may hold, and the GRUB2 entry each gives.
TEST_F(GrubConvertersTest, EuristicoConvertsWhatSyslinuxAccepts) {
  struct Case {
    const char* name;
    const char* syslinux;
    const char* entries;  // the lines between the two category frames
    const char* logged;   // in error.log, or "" for nothing
  };
  // Each case runs on the same target, cleared first, and is checked against both the output and
  // error.log.
  const std::vector<Case> cases = {
      {"linux line as a kernel line", "label a\n linux /live/vmlinuz\n append quiet\n",
       "menuentry \"  a\" {\n    echo \"Item help\"\n    linux /live/vmlinuz quiet\n\n}\n", ""},
      {"initrd= list", "label a\n kernel /k\n append initrd=/a.gz,/b.gz quiet\n",
       "menuentry \"  a\" {\n    echo \"Item help\"\n    linux /k quiet\n    initrd /a.gz /b.gz\n}\n", ""},
      {"initrd line list", "label a\n KERNEL /k\n INITRD /a.gz,/b.gz\n APPEND x\n",
       "menuentry \"  a\" {\n    echo \"Item help\"\n    linux /k x\n    initrd /a.gz /b.gz\n}\n", ""},
      {"endtext inside a word", "label a\n kernel /k\n append legendtext=1\nTEXT HELP\n Help\nENDTEXT\n",
       "menuentry \"  a\" {\n    echo \" Help\"\n    linux /k legendtext=1\n\n}\n", ""},
      {"endtext before any help", "endtext\nlabel a\nENDTEXT\n kernel /k\n append x\n",
       "menuentry \"  a\" {\n    echo \"Item help\"\n    linux /k x\n\n}\n", ""},
      {"context help is no help text", "label a\n menu label context help\n kernel /k\n append x\n",
       "menuentry \"  context help\" {\n    echo \"Item help\"\n    linux /k x\n\n}\n", ""},
      {"no kernel", "label a\n append x\nlabel b\n kernel /k\n append y\n",
       "menuentry \"  b\" {\n    echo \"Item help\"\n    linux /k y\n\n}\n",
       "MenuEuristico: entry \"a\" of ROOTisolinux/isolinux.cfg not converted: no kernel\n"},
      {"syslinux module as kernel", "label back\n kernel /vesamenu.c32\n append /isolinux/isolinux.cfg\n",
       "",
       "MenuEuristico: entry \"back\" of ROOTisolinux/isolinux.cfg not converted: the kernel /vesamenu.c32 is a "
       "syslinux file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MenuEuristico leaves an existing target file untouched, so the previous case's output and
    // log must go first.
    std::filesystem::remove_all(target / "boot");
    std::filesystem::remove(target / "error.log");
    std::string out = Euristico(c.syslinux);
    std::string frame = kLinuxFrame;
    // With entries, a blank line follows them; with none, the two frames are separated only by the
    // single "\n", as at the empty-menu test above.
    std::string body = std::string(c.entries) + (*c.entries ? "\n" : "");
    EXPECT_EQ(out, frame + "\n" + body + frame);
    // Logged messages hold the full source path, so the placeholder ROOT becomes the target root.
    std::string logged = ReplaceAll(c.logged, "ROOT", Root());
    // A missing error.log counts as an empty log, which is what cases logging nothing expect.
    EXPECT_EQ(Exists(target / "error.log") ? ReadFile(target / "error.log") : "", logged);
  }
}

// Control bytes of an image's menu (a NUL, an escape sequence, a DEL) in a
// help text, a title or an argument become blanks: the GRUB file stays whole.
TEST_F(GrubConvertersTest, EuristicoControlBytesNeverReachTheGrubFile) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string; a plain literal would end at it.
  const std::string out =
      Euristico("label a\n menu label Ti\x01tle\n kernel /k\n append quiet\x7f x\nTEXT HELP\n"
                " One\0two \x1b[1mbold\nENDTEXT\n"s);
  // Each control byte becomes one blank. "Ti\x01tle" gives "Ti tle", and "two \x1b[1mbold" gives
  // "two  [1mbold" (two blanks), while the DEL after "quiet" is checked by the byte scan below.
  EXPECT_NE(out.find("menuentry \"  Ti tle\" {\n    echo \" One two  [1mbold\"\n    linux /k quiet"),
            std::string::npos)
      << out;
  // Every byte of the output is checked: none below 0x20 except a newline, and no DEL.
  for (char c : out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << int(c);
}

// Words of an image's menu keep their meaning as arguments but never end the
// entry, start a command or expand a variable.
TEST_F(GrubConvertersTest, EuristicoHostileWordsStayArguments) {
  struct Case {
    const char* word;
    const char* written;
  };
  // Unbalanced quotes: a menu word with one runs to the end of its line.
  const std::vector<Case> unbalanced = {{"\"open", "\\\"open"}, {"it's", "it\\'s"}, {"a\"b'c", "a\\\"b\\'c"}};
  // A word whose quotes do not pair up gets a backslash before every quote, so it cannot open a
  // quoted string.
  for (const auto& c : unbalanced) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(GrubWord(c.word), c.written);
  }
  // Braces, semicolons, "$", "|", "&", "<", ">" and backslashes get a backslash, and "#" does only
  // at a word's start. Inside balanced double quotes only "$" is escaped, and single-quoted text
  // is left as it is.
  const std::vector<Case> cases = {
      {"a}b", "a\\}b"},
      {"x;reboot", "x\\;reboot"},
      {"$root", "\\$root"},
      {"${prefix}", "\\$\\{prefix\\}"},
      {"#c", "\\#c"},
      {"a#b", "a#b"},
      {"opt=\"a b\"", "opt=\"a b\""},
      {"opt=\"$x\"", "opt=\"\\$x\""},
      {"'$x;}'", "'$x;}'"},
      {"a\\b", "a\\\\b"},
      {"a|b&c<d>e", "a\\|b\\&c\\<d\\>e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(GrubWord(c.word), c.written);
  }
  std::string append = "  append";
  // All the words go into one append line, plus a tail with an open quote, to show each argument
  // is escaped on its own.
  for (const auto& c : cases) append += std::string(" ") + c.word;
  append += " tail=\"open";
  // The kernel path "/k}" and a title with quotes, "$" and a backslash also pass through escaping.
  std::string out = Euristico("label x\n menu label T \"q\" $t \\b\n kernel /k}\n" + append + "\n");
  std::string linux = "    linux /k\\}";
  for (const auto& c : cases) linux += std::string(" ") + c.written;
  linux += " tail=\\\"open";
  // Within the double-quoted title, quotes, "$" and the backslash are each escaped.
  EXPECT_NE(out.find("menuentry \"  T \\\"q\\\" \\$t \\\\b\" {\n"), std::string::npos) << out;
  EXPECT_NE(out.find(linux + "\n"), std::string::npos) << out;
}

// Existing target: the old file is kept byte for byte and nothing is logged.
TEST_F(GrubConvertersTest, EuristicoLeavesExistingTargetAndLogsMissingSource) {
  WriteFile(target / "isolinux/isolinux.cfg", "label a\n kernel /k\n append x\n");
  WriteFile(target / "boot/grub/item.cfg", "old\n");
  MenuEuristico(item, "isolinux/isolinux.cfg", "boot/grub/item.cfg", Root(), "USB");
  EXPECT_EQ(ReadFile(target / "boot/grub/item.cfg"), "old\n");
  EXPECT_FALSE(Exists(target / "error.log"));

  // Missing source: no output is made and one line naming the full source path goes to error.log.
  MenuEuristico(item, "isolinux/missing.cfg", "boot/grub/new.cfg", Root(), "USB");
  EXPECT_FALSE(Exists(target / "boot/grub/new.cfg"));
  EXPECT_EQ(ReadFile(target / "error.log"), "MenuEuristico: " + Root() + "isolinux/missing.cfg not found\n");
}

// Source or target paths that climb out of the root with "..", written with "/" or "\", are
// refused and no file appears outside it.
TEST_F(GrubConvertersTest, PathsOutsideTheTargetAreRefused) {
  test::TempDir outside_parent;
  WriteFile(target / "m.cfg", "label a\n kernel /k\n append x\n");
  MenuEuristico(item, "m.cfg", "../escaped.cfg", Root(), "USB");
  MenuGrub2ToSyslinux(item, "m.cfg", "..\\..\\escaped2.cfg", Root(), "USB");
  // Here the source is the one outside the root, so out.cfg is never written.
  MenuGrub2ToSyslinux(item, "../../../etc/passwd", "out.cfg", Root(), "USB");
  EXPECT_FALSE(Exists(target.path() + "/../escaped.cfg"));
  EXPECT_FALSE(Exists(target.path() + "/../../escaped2.cfg"));
  EXPECT_FALSE(Exists(target / "out.cfg"));
  std::string log = ReadFile(target / "error.log");
  EXPECT_NE(log.find("MenuEuristico: path outside the target refused: ../escaped.cfg"), std::string::npos) << log;
  EXPECT_NE(log.find("MenuGrub2ToSyslinux: path outside the target refused: ../../../etc/passwd"),
            std::string::npos)
      << log;
  // Backslashes and a leading "/" still name places below the root.
  MenuEuristico(item, "\\m.cfg", "/sub\\dir/g.cfg", Root(), "USB");
  // The leading "/" and the backslash are taken relative to the root, and the needed folders are
  // created.
  EXPECT_TRUE(Exists(target / "sub/dir/g.cfg"));
}

TEST_F(GrubConvertersTest, Grub2ToSyslinuxWritesHeaderAndEntries) {
  // "Live DirEstrazione" should become "Live live1", with "--class x" kept in the title. Runs of
  // blanks in echo text and arguments collapse, and doubled slashes in paths shrink to one.
  // linux16 counts as a kernel line, and "set timeout" gives nothing.
  const std::string grub =
      "set timeout=5\n"
      "menuentry \"Live DirEstrazione\" --class x {\n"
      "\techo \"Booting the   live system\"\n"
      "\tlinux /live//vmlinuz boot=cdrom  quiet\n"
      "\tinitrd //live/initrd.img\n"
      "}\n"
      "menuentry \"No args\" {\n"
      "    linux /k2\n"
      "    initrd /i2\n"
      "}\n"
      "menuentry \"No initrd\" {\n"
      "    linux16 /k3 a=1\n"
      "}\n";
  WriteFile(target / "boot/grub/grub.cfg", grub);
  MenuGrub2ToSyslinux(item, "boot/grub/grub.cfg", "VELNO/new/item.cfg", Root(), "USB");
  std::string out = ReadFile(target / "VELNO/new/item.cfg");
  // The address in the header and the TABMSG line comes from VELNO_WEB_ROOT.
  std::string header =
      "# File built for VELNO ( http://127.0.0.1:1 )\n"
      "# Euristic Test\n"
      "#\n"
      "default /vesamenu.c32\n"
      "prompt 0\n"
      "menu title VELNO\n"
      "MENU SEPARATOR\n"
      "menu background /VELNO/VELNO.png\n"
      "MENU RESOLUTION 640 480\n"
      "MENU TABMSG  F1 Help -  http://127.0.0.1:1\n"
      "menu color title\t* #CCCC66 *\n"
      "menu color border\t* #00000000 #00000000 none\n"
      "menu color sel\t\t* #ffffffff #003366 *\n"
      "menu color hotsel\t1;7;37;40 #ffffffff #003366 *\n"
      "menu color tabmsg\t* #ffffffff #00000000 *\n"
      "menu color help\t\t37;40 #ffdddd00 #00000000 none\n"
      "MENU WIDTH 65\n"
      "MENU MARGIN 5\n"
      "MENU ROWS 16\n"
      "MENU TABMSGROW 30\n"
      "MENU CMDLINEROW 23\n"
      "MENU ENDROW -1\n"
      "MENU TIMEOUTROW -8\n"
      "MENU HIDDENROW -2\n"
      "MENU HELPMSGROW 26\n"
      "MENU HSHIFT 1\n"
      "MENU VSHIFT 1\n"
      "#\n";
  // Each entry starts with "#" and then the label and Menu label lines, both "Menu " plus the
  // title and a trailing blank. TEXT HELP appears only when the entry echoes something, and APPEND
  // only when the kernel has arguments.
  std::string body =
      "#\n"
      "label Menu Live live1 --class x \n"
      "Menu label Live live1 --class x \n"
      "MENU INDENT 1\n"
      "TEXT HELP\n"
      "Booting the live system\n"
      "ENDTEXT\n"
      "kernel /live/vmlinuz\n"
      "initrd /live/initrd.img\n"
      "APPEND boot=usb quiet\n"
      "#\n"
      "label Menu No args \n"
      "Menu label No args \n"
      "MENU INDENT 1\n"
      "kernel /k2\n"
      "initrd /i2\n"
      "#\n"
      "label Menu No initrd \n"
      "Menu label No initrd \n"
      "MENU INDENT 1\n"
      "kernel /k3\n";
  EXPECT_EQ(out, header + body);

  // A second run starts the file afresh; image mode keeps boot=cdrom.
  MenuGrub2ToSyslinux(item, "boot/grub/grub.cfg", "VELNO/new/item.cfg", Root(), "ISO");
  out = ReadFile(target / "VELNO/new/item.cfg");
  EXPECT_EQ(out.find("# File built"), 0u);
  EXPECT_EQ(out.find("# File built", 1), std::string::npos);
  EXPECT_NE(out.find("APPEND boot=cdrom quiet\n"), std::string::npos);
}

// Titles and help texts of an image's GRUB2 menu stay inside their syslinux lines.
TEST_F(GrubConvertersTest, Grub2ToSyslinuxTitlesAndHelpCannotAddDirectives) {
  // The CR in the title becomes a blank, so "menu title Injected" stays part of the label line.
  // Each echo, quoted or not, gets its own TEXT HELP block.
  std::string body = ToSyslinux(
      "menuentry \"A\rmenu title Injected\" {\n"
      "  echo \"x\"\n"
      "  echo menu title Injected2\n"
      "  echo   ENDTEXT\n"
      "}\n");
  // An echoed "ENDTEXT" is written as the block's text line, followed by the block's own closing
  // ENDTEXT.
  EXPECT_EQ(body,
            "#\n"
            "label Menu A menu title Injected \n"
            "Menu label A menu title Injected \n"
            "MENU INDENT 1\n"
            "TEXT HELP\nx\nENDTEXT\n"
            "TEXT HELP\nmenu title Injected2\nENDTEXT\n"
            "TEXT HELP\nENDTEXT\nENDTEXT\n");
}

// A missing GRUB2 source is logged with the "MenuEuristico:" prefix and the full path, and no
// output file is made.
TEST_F(GrubConvertersTest, Grub2ToSyslinuxMissingSourceNamesIt) {
  MenuGrub2ToSyslinux(item, "boot/grub/none.cfg", "VELNO/x.cfg", Root(), "USB");
  EXPECT_FALSE(Exists(target / "VELNO/x.cfg"));
  EXPECT_EQ(ReadFile(target / "error.log"), "MenuEuristico: " + Root() + "boot/grub/none.cfg not found\n");
}

}  // namespace
}  // namespace velno
