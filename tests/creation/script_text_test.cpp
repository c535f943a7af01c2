// The install-script text commands and the interpreter's splitting, rewriting
// and lookup, with byte-exact expected files.
#include <filesystem>

#include "creation/script_text.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using namespace velno::scripttext;
using velno::test::ScriptTest;

namespace {

TEST(ScriptSplitter, ParametersTable) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
    bool closed;
  } cases[] = {
      {"a|b|c", {"a", "b", "c"}, true},
      {"a||b", {"a", "b"}, true},
      {"  a  |   b ", {"a  ", "b "}, true},
      {"|", {}, true},
      {"", {}, true},
      {"a\r\nb\nc", {"a", "b", "c"}, true},
      {"x|\"a|b\"|y", {"x", "\"a|b\"", "y"}, true},
      {"x|'a \"|\" b'|y", {"x", "'a \"|\" b'", "y"}, true},
      {"x|\"open|y", {"x", "\"open|y"}, false},
      {"   |  |x", {"x"}, true},
  };
  for (const Case& c : cases) {
    SplitResult r = SplitScriptParams(c.text);
    EXPECT_EQ(r.parts, c.parts) << c.text;
    EXPECT_EQ(r.closed, c.closed) << c.text;
  }
  EXPECT_EQ(SplitFields("  append  initrd=x  \"a b\" ").parts,
            (std::vector<std::string>{"append", "initrd=x", "\"a b\""}));
}

TEST_F(ScriptTest, NameRewritesLookupAndBadLines) {
  Put("f.cfg", "label old\n");
  // TestoDaSostPer runs only with the persistence option on and a size on the item.
  EXPECT_TRUE(Run("TestoDaSostPer", "f.cfg|f.cfg|old|new"));
  EXPECT_EQ(Read("f.cfg"), "label old\n");
  job.PersistenceOn = true;
  EXPECT_TRUE(Run("TestoDaSostPer", "f.cfg|f.cfg|old|new"));
  EXPECT_EQ(Read("f.cfg"), "label old\n");
  item->SetPersistence("8");
  EXPECT_TRUE(Run("TestoDaSostPer", "f.cfg|f.cfg|old|new"));
  EXPECT_EQ(Read("f.cfg"), "label new\n");
  // CreaPersistenza with the option off does nothing.
  job.PersistenceOn = false;
  EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1"));
  EXPECT_FALSE(fs::exists(Root() + "casper-rw"));
  // ... in any letter case, as the command table finds names.
  for (const char* name : {"creapersistenza", "CREAPERSISTENZA", "CreaPersistenzA"}) {
    EXPECT_TRUE(Run(name, "casper-rw|1|1")) << name;
    EXPECT_FALSE(fs::exists(Root() + "casper-rw")) << name;
  }
  job.PersistenceOn = true;
  EXPECT_TRUE(Run("testodasostper", "f.cfg|f.cfg|new|newer"));
  EXPECT_EQ(Read("f.cfg"), "label newer\n");
  job.PersistenceOn = false;
  EXPECT_TRUE(Run("TESTODASOSTPER", "f.cfg|f.cfg|newer|newest"));
  EXPECT_EQ(Read("f.cfg"), "label newer\n");
  // Lower-case names are found and get the full backslash rewrite; TestoDaSost keeps its texts' backslashes.
  Put("a/src.txt", "x\\y\n");
  EXPECT_TRUE(Run("filecopy", "a\\src.txt|b\\c\\dst.txt"));
  EXPECT_EQ(Read("b/c/dst.txt"), "x\\y\n");
  EXPECT_TRUE(Run("TestoDaSost", "a\\src.txt|a\\out.txt|x\\y|p\\q"));
  EXPECT_EQ(Read("a/out.txt"), "p\\q\n");
  // Unknown names change nothing.
  EXPECT_TRUE(Run("_CreaPersistenza", "x|1|1"));
  EXPECT_TRUE(Run("NoSuchCommand", "../../x"));
  EXPECT_EQ(ErrorLog(), "");
  // Lines outside the language: one line each, the script goes on.
  EXPECT_TRUE(Run("TestoDaSost", "a|b|c"));
  EXPECT_TRUE(Run("TestoDaSost", "a|b|c|d|e"));
  EXPECT_TRUE(Run("FileCopy", "\"a|b"));
  EXPECT_TRUE(Run("FileCopy", std::string("a\0b|c", 5)));
  EXPECT_TRUE(Run("ExtractFromFile", "a|x|b|c|d"));
  EXPECT_EQ(ErrorLog(),
            "TestoDaSost: bad parameters: a|b|c\n"
            "TestoDaSost: bad parameters: a|b|c|d|e\n"
            "FileCopy: bad parameters: \"a|b\n"
            "FileCopy: bad parameters: a\\x00b|c\n"
            "ExtractFromFile: bad parameters: a|x|b|c|d\n");
  // A line break inside a refused line cannot forge a further log line.
  const std::string before = ErrorLog();
  EXPECT_TRUE(Run("TestoDaSost", "a|b|c|d\nFileCopy: forged\x1b[2J"));
  EXPECT_EQ(ErrorLog(), before + "TestoDaSost: bad parameters: a|b|c|d\\nFileCopy: forged\\x1B[2J\n");
  EXPECT_EQ(FindScriptCommand("extracttopartition"), 28);
  // A job without drive folder or working tree writes nowhere.
  job.TempFolder.clear();
  job.DirectExtraction = false;
  EXPECT_TRUE(Run("DirCreate", "velno-no-target-check"));
  EXPECT_FALSE(fs::exists("/velno-no-target-check"));
  EXPECT_EQ(FindScriptCommand("Extract"), 0);
}

TEST_F(ScriptTest, TestoDaSostGolden) {
  Put("isolinux/txt.cfg", "label live\r\n  kernel /casper/vmlinuz\r\n  append boot=casper quiet\r\n");
  Put("boot/grub/grub.cfg", "linux /casper/vmlinuz boot=casper \"quiet\"\n");
  Put("boot/grub/x/loop.cfg", "boot=casper\n");
  Put("boot/grub/cfg", "boot=casper\n");
  struct Case {
    const char* params;
    const char* file;
    const char* expected;
  } cases[] = {
      // one changed line, the others unchanged, LF line ends
      {"isolinux/txt.cfg|isolinux/txt.cfg|BOOT=casper|boot=casper live-media-path=/x",
       "isolinux/txt.cfg", "label live\n  kernel /casper/vmlinuz\n  append boot=casper live-media-path=/x quiet\n"},
      // " @crlf " splits the line; the destination's folder (one level) is created
      {"isolinux/txt.cfg|new/txt.cfg|label live|label live @crlf   menu default", "new/txt.cfg",
       "label live\n  menu default\n  kernel /casper/vmlinuz\n  append boot=casper live-media-path=/x quiet\n"},
      // -VIRGOLETTE- stands for a double quote; NomeSoftware / NomeFileISO placeholders
      {"boot/grub/grub.cfg|boot/grub/grub.cfg|-VIRGOLETTE-quiet-virgolette-|NomeSoftware on nomefileiso",
       "boot/grub/grub.cfg", "linux /casper/vmlinuz boot=casper Live Linux on live.iso\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Run("TestoDaSost", c.params));
    EXPECT_EQ(Read(c.file), c.expected) << c.params;
  }
  // Wildcard form: every matching file below the folder, rewritten into the folder under its own name.
  EXPECT_TRUE(Run("TestoDaSost", "boot/grub/*.cfg|boot/grub/x.cfg|boot=casper|boot=usb"));
  EXPECT_EQ(Read("boot/grub/grub.cfg"), "linux /casper/vmlinuz boot=usb Live Linux on live.iso\n");
  EXPECT_EQ(Read("boot/grub/loop.cfg"), "boot=usb\n");
  EXPECT_EQ(Read("boot/grub/x/loop.cfg"), "boot=casper\n");  // only the folder's copy was written
  // "*.cfg" does not match a file whose whole name is "cfg"... and "cfg" has no dot anyway
  EXPECT_EQ(Read("boot/grub/cfg"), "boot=casper\n");
  Put("m/.cfg", "a\n");
  Put("m/x.cfg", "a\n");
  EXPECT_TRUE(Run("TestoDaSost", "m/*.cfg|m/|a|b"));
  EXPECT_EQ(Read("m/x.cfg"), "b\n");
  EXPECT_EQ(Read("m/.cfg"), "a\n");
  // Missing source: one line, nothing written.
  EXPECT_TRUE(Run("TestoDaSost", "none.cfg|out.cfg|a|b"));
  EXPECT_EQ(ErrorLog(), "Replace Text: File " + Root() + "none.cfg not found\n");
  EXPECT_FALSE(fs::exists(Root() + "out.cfg"));
}

TEST_F(ScriptTest, AggiungiTestoGolden) {
  struct Case {
    const char* line_no;
    const char* text;
    const char* expected;
  } cases[] = {
      {"1", "first@crlfsecond", "first\nsecond\na\nb\n"},
      {"2", "mid", "a\nmid\nb\n"},
      {"3", "end", "a\nb\nend\n"},
      {"9", "end", "a\nb\nend\n"},
      {"x", "never", "a\r\nb"},
      {"0", "never", "a\r\nb"},
      {"1", "@crlf@CRLF", "a\nb\n"},
      // a quote that never closes runs to the end of the text
      {"2", "menu label It's live", "a\nmenu label It's live\nb\n"},
      {"1", "say \"hi|there", "say \"hi|there\na\nb\n"},
      // a line number that is not plain decimal digits is no line number
      {"$2", "never", "a\r\nb"},
      {"+2", "never", "a\r\nb"},
  };
  for (const Case& c : cases) {
    Put("f.txt", "a\r\nb");
    EXPECT_TRUE(Run("AggiungiTesto", std::string("f.txt|") + c.line_no + "|" + c.text));
    EXPECT_EQ(Read("f.txt"), c.expected) << c.line_no << " " << c.text;
  }
  // A missing file is created with the text, whatever the line number.
  EXPECT_TRUE(Run("AggiungiTesto", "\\NomeFileISO.txt|x|one @crlf two"));
  EXPECT_EQ(Read("live.iso.txt"), "one \ntwo\n");
}

TEST_F(ScriptTest, VolumeCommandsGolden) {
  Put("isolinux/isolinux.cfg",
      "XAPPENDX a root=LABEL=caps\nlabel live\n  append  file=/x  root=LABEL=OLD_LABEL quiet\n  APPEND two\n"
      "append LABEL=a b=LABEL=c\n");
  Put("boot/grub/grub.cfg", "  search --label OLD_LABEL\n  linux /v root=LABEL=old_label\n  echo OLD_LABEL\n");
  EXPECT_TRUE(Run("CercaVolume", "isolinux\\isolinux.cfg|root=LABEL=|NEW"));
  EXPECT_EQ(Read("isolinux/isolinux.cfg"),
            "  XAPPENDX a root=LABEL=NEW \nlabel live\n  append file=/x root=LABEL=NEW quiet \n  APPEND two\n"
            "  append LABEL=a b=LABEL=c \n");
  EXPECT_EQ(job.ReplacedLabel, "OLD_LABEL");
  EXPECT_TRUE(Run("SostituisciVolume", "boot/grub/grub.cfg|NEW"));
  EXPECT_EQ(Read("boot/grub/grub.cfg"), "  search --label NEW\n  linux /v root=LABEL=NEW\n  echo OLD_LABEL\n");
  // The prefix compares exactly; the wildcard form leaves the last replaced value.
  Put("c/a.cfg", "append x root=LABEL=one\n");
  Put("c/sub/b.cfg", "append x root=LABEL=two\n");
  Put("c/b.txt", "append x root=LABEL=three\n");
  EXPECT_TRUE(Run("CercaVolume", "c/*.cfg|ROOT=label=|Z"));
  EXPECT_EQ(Read("c/a.cfg"), "  append x root=LABEL=one \n");
  EXPECT_TRUE(Run("CercaVolume", "c/*.cfg|root=LABEL=|Z"));
  EXPECT_EQ(Read("c/a.cfg"), "  append x root=LABEL=Z \n");
  EXPECT_EQ(Read("c/sub/b.cfg"), "  append x root=LABEL=Z \n");
  EXPECT_EQ(Read("c/b.txt"), "append x root=LABEL=three\n");
  EXPECT_EQ(job.ReplacedLabel, "two");
  // CopyIDFromFile: "UUID=value " with its blank; fields rebuilt with single blanks.
  Put("o.cfg", "x\n  root UUID=1234-ABCD ro\n");
  Put("d.cfg", "   search   --fs-uuid  UUIDdaSostituire\n\nend\n");
  EXPECT_TRUE(Run("CopyIDFromFile", "o.cfg|d.cfg"));
  EXPECT_EQ(Read("d.cfg"), "search --fs-uuid UUID=1234-ABCD  \n\nend \n");
  Put("o2.cfg", "root UUID=99");  // value ends the line: nothing happens
  Put("d2.cfg", "UUIDdaSostituire\n");
  EXPECT_TRUE(Run("CopyIDFromFile", "o2.cfg|d2.cfg"));
  EXPECT_EQ(Read("d2.cfg"), "UUIDdaSostituire\n");
  EXPECT_TRUE(Run("SostituisciVolume", "none.cfg|x"));
  EXPECT_TRUE(Run("CopyIDFromFile", "o.cfg|none.cfg"));
  EXPECT_EQ(ErrorLog(), "Change Volum Label: File " + Root() + "none.cfg not found\n" +
                            "CopyIDFromFile: File destination " + Root() + "none.cfg not found\n");
}

TEST_F(ScriptTest, IniAndValueCommandsGolden) {
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {nullptr, "[boot]\nkey=v\n"},
      {"[other]\na=1\n", "[other]\na=1\n[boot]\nkey=v\n"},
      {"[other]\n[boot]\nx=1\n", "[other]\n[boot]\nx=1\nkey=v\n"},
      {"[boot]\nx=1\n[next]\nkey=old\n", "[boot]\nx=1\nkey=v\n[next]\nkey=old\n"},
      {"[boot]\nkey=old\nkeylong=2\nkey\n", "[boot]\nkey=v\nkey=v\nkey\n"},
  };
  for (const Case& c : cases) {
    fs::remove(Root() + "s.ini");
    if (c.before) Put("s.ini", c.before);
    EXPECT_TRUE(Run("ScriviIni", "s.ini|boot|key|v"));
    EXPECT_EQ(Read("s.ini"), c.after) << (c.before ? c.before : "(none)");
  }
  Put("d.ini", "[a]\nkey=1\n[b]\nkey=2\nkeyx=3\n");
  EXPECT_TRUE(Run("DeleteINI", "d.ini|b|key"));
  EXPECT_EQ(Read("d.ini"), "[a]\nkey=1\n[b]\n\n\n");
  // PrendiValore: "bootmgr" and "default" are passed over; the last match wins.
  Put("enum.txt",
      "identifier              {bootmgr}\ndevice partition=C:\nidentifier              {1d2c-77}\n"
      "device      ramdisk=[boot]\\x.wim,{7619dcc8-fafe}\n");
  EXPECT_TRUE(Run("PrendiValore", "enum.txt|identifier"));
  EXPECT_TRUE(Run("PrendiValore", "enum.txt|device"));
  EXPECT_EQ(job.ValoreIdentifier, "1d2c-77");
  EXPECT_EQ(job.ValoreDevice, "7619dcc8-fafe");
  EXPECT_TRUE(Run("PrendiValore", "none.txt|device"));
  EXPECT_TRUE(Run("DeleteINI", "none.ini|a|b"));
  EXPECT_EQ(ErrorLog(), "Prendi valore: File " + Root() + "none.txt not found\nDeleteIni: " + Root() +
                            "none.ini not found\n");
}

}  // namespace
