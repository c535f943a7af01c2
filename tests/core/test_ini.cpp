/*
 * Tests IniFile against real files in throw-away folders: each test lays down a starting file,
 * drives IniFile's read and write calls, then checks exact bytes, file modes, inode numbers or
 * folder listings. Writes must keep the file's layout, comments, line endings and byte order mark,
 * refuse names that cannot be stored, and replace the file by rename without leaving temporary
 * files behind. Each write reads the file afresh, while Batch gathers writes into one file write
 * and drops them if its callback throws. ModeOf, InodeOf and FolderEntries read that file state
 * through stat and a directory listing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ini.h"
#include "test_support.h"

namespace velno {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file of mode 0100600 compares as 0600. EXPECT_EQ is used because gtest's
// ASSERT_ macros work only in functions returning void.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file replaced through rename gets a new inode, while one rewritten in place keeps its inode;
// UnchangedWriteDoesNotRewrite relies on this difference.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Names come in directory_iterator order, which is unspecified, so callers compare only the count
// or a single-entry list.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// One table row: the starting bytes (or no file at all), the change to make, and the exact bytes
// expected afterwards.
struct WriteCase {
  const char* name;
  const char* before;  // nullptr: no file
  std::function<void(IniFile&)> change;
  const char* after;
};

TEST(IniFile, WritesGiveExactFiles) {
  const std::vector<WriteCase> cases = {
      {"create", nullptr, [](IniFile& f) { f.WriteString("Settings", "UEFI", "GRUB2"); }, "[Settings]\nUEFI=GRUB2\n"},
      {"rewrite keeps place", "[USB]\nNTFS=0\nRWiso=1\n", [](IniFile& f) { f.WriteBool("USB", "NTFS", true); },
       "[USB]\nNTFS=1\nRWiso=1\n"},
      {"new key at end of its section", "[A]\na=1\n\n[B]\nb=1\n", [](IniFile& f) { f.WriteInteger("A", "c", 3); },
       "[A]\na=1\nc=3\n\n[B]\nb=1\n"},
      {"new section at end", "[A]\na=1\n", [](IniFile& f) { f.WriteString("B", "b", "two words"); },
       "[A]\na=1\n\n[B]\nb=two words\n"},
      {"new section after trailing blank line", "[A]\na=1\n\n", [](IniFile& f) { f.WriteString("B", "b", "2"); },
       "[A]\na=1\n\n[B]\nb=2\n"},
      {"case-insensitive names keep the file's spelling", "[Qemu]\nmemoryRAM=512\n",
       [](IniFile& f) {
         // Section and key match regardless of case, so the existing line keeps its spelling
         // "Qemu"/"memoryRAM", and only the new key VGA takes the caller's spelling.
         f.WriteInteger("QEmu", "MEMORYram", 1024);
         f.WriteString("qemu", "VGA", "std");
       },
       "[Qemu]\nmemoryRAM=1024\nVGA=std\n"},
      {"comments and blank lines kept", "; head\n[A]\n# note\na=1\n\n; about B\n[B]\nx = y \n",
       [](IniFile& f) {
         // The new key b goes straight after a=1, ahead of the blank line and "; about B", so the
         // comment stays with section B.
         f.WriteString("A", "a", "2");
         f.WriteString("A", "b", "3");
       },
       "; head\n[A]\n# note\na=2\nb=3\n\n; about B\n[B]\nx = y \n"},
      {"empty value", nullptr, [](IniFile& f) { f.WriteString("Qemu", "PositionVirtualHD", ""); },
       "[Qemu]\nPositionVirtualHD=\n"},
      {"line break in a value cannot add a line", nullptr,
       [](IniFile& f) { f.WriteString("Download", "proxy_user", "me\n[Evil]\r\nk=v"); },
       "[Download]\nproxy_user=me [Evil]  k=v\n"},
      {"empty key name still writes the file", nullptr, [](IniFile& f) { f.WriteString("Folders", "", "1"); }, ""},
      {"erase section takes its body", "[A]\na=1\n\n[B]\nb=1\n\n[C]\nc=1\n", [](IniFile& f) { f.EraseSection("b"); },
       "[A]\na=1\n\n[C]\nc=1\n"},
      {"erase section removes every copy", "[A]\na=1\n[B]\nb=1\n[a]\nz=2\n", [](IniFile& f) { f.EraseSection("A"); },
       "[B]\nb=1\n"},
      {"delete key", "[A]\na=1\nb=2\n", [](IniFile& f) { f.DeleteKey("a", "A"); }, "[A]\nb=2\n"},
      {"CRLF file stays CRLF", "[A]\r\na=1\r\n", [](IniFile& f) { f.WriteString("A", "b", "2"); },
       "[A]\r\na=1\r\nb=2\r\n"},
      {"byte order mark kept", "\xEF\xBB\xBF[A]\na=1\n", [](IniFile& f) { f.WriteString("A", "a", "2"); },
       "\xEF\xBB\xBF[A]\na=2\n"},
      {"missing final line end added", "[A]\na=1", [](IniFile& f) { f.WriteString("A", "b", "2"); },
       "[A]\na=1\nb=2\n"},
  };
  // Each case gets its own TempDir, so no case sees another's file.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "x.ini";
    if (c.before) WriteFile(path, c.before);
    IniFile ini(path);
    c.change(ini);
    // The whole file is compared byte for byte, which catches stray blank lines or changed line
    // endings.
    EXPECT_EQ(ReadFile(path), c.after);
    // What the object holds is what a fresh reader sees.
    EXPECT_EQ(IniFile(path).ReadSections(), ini.ReadSections());
  }
}

// Removing from a file that does not exist must not leave an empty file behind.
TEST(IniFile, DeleteOnMissingFileCreatesNothing) {
  TempDir dir;
  IniFile ini(dir / "x.ini");
  ini.DeleteKey("A", "a");
  ini.EraseSection("A");
  EXPECT_FALSE(Exists(dir / "x.ini"));
}

// The file holds a key before any section, a bracketed name with spaces inside, a line without
// '=', and a second copy of Qemu.
TEST(IniFile, ReadsTypedValues) {
  TempDir dir;
  WriteFile(dir / "x.ini",
            "top=ignored\n"
            "[ Qemu ]\n"
            "  VGA =  std  \n"
            "b1=1\nb10=10\nbtrue=true\nb0=0\nbempty=\n"
            "i=42\nneg=-7\nplus=+5\nspaced= 12 \nbad=12a\nhuge=99999999999\nhex=$10\n"
            "novalue\n"
            "[Qemu]\nVGA=second copy\nextra=e\n");
  IniFile ini(dir / "x.ini");

  // Spaces are trimmed around the section name, the key and the value, so "  VGA =  std  " reads
  // as "std".
  EXPECT_EQ(ini.ReadString("QEmu", "vga", "d"), "std");
  EXPECT_EQ(ini.ReadString("Qemu", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Qemu", "bempty", "d"), "");
  EXPECT_EQ(ini.ReadString("Nope", "VGA", "d"), "d");
  EXPECT_EQ(ini.ReadString("Qemu", "extra", "d"), "e");  // the second copy of a section reads too
  // A key before the first section belongs to no section, not even the one with an empty name.
  EXPECT_FALSE(ini.ValueExists("", "top"));

  struct B {
    const char* key;
    bool def;
    bool want;
  };
  // Per the rows, a nonzero number reads true, while "true" reads false even with a default of
  // true; only an empty or absent value gives the default.
  for (const B& b : {B{"b1", false, true}, B{"b10", false, true}, B{"btrue", true, false}, B{"b0", true, false},
                     B{"bempty", true, true}, B{"bempty", false, false}, B{"absent", true, true}}) {
    EXPECT_EQ(ini.ReadBool("Qemu", b.key, b.def), b.want) << b.key;
  }

  struct I {
    const char* key;
    int want;
  };
  // A leading '+' and surrounding spaces are accepted, but trailing text, a value beyond int
  // range, and "$10" all fall back to the default -1.
  for (const I& i : {I{"i", 42}, I{"neg", -7}, I{"plus", 5}, I{"spaced", 12}, I{"bad", -1}, I{"huge", -1},
                     I{"hex", -1}, I{"bempty", -1}, I{"absent", -1}}) {
    EXPECT_EQ(ini.ReadInteger("Qemu", i.key, -1), i.want) << i.key;
  }

  EXPECT_TRUE(ini.SectionExists("qemu"));
  // "novalue" has no '=' and is not bracketed, so it is neither a section nor a key.
  EXPECT_FALSE(ini.SectionExists("novalue"));
  EXPECT_FALSE(ini.ValueExists("Qemu", "novalue"));
  // Both copies of Qemu appear once, under the first spelling.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Qemu"}));
  // Keys from both copies come in file order, and VGA from the second copy is not listed again.
  EXPECT_EQ(ini.ReadSection("QEMU"), (std::vector<std::string>{"VGA", "b1", "b10", "btrue", "b0", "bempty", "i", "neg",
                                                                 "plus", "spaced", "bad", "huge", "hex", "extra"}));
}

// Names containing '=', ']' or a line break throw IniError before any file is created.
TEST(IniFile, RefusesNamesThatCannotBeStored) {
  TempDir dir;
  IniFile ini(dir / "x.ini");
  EXPECT_THROW(ini.WriteString("A", "k=v", "1"), IniError);
  EXPECT_THROW(ini.WriteString("A]x", "k", "1"), IniError);
  EXPECT_THROW(ini.WriteString("A", "k\nx", "1"), IniError);
  EXPECT_FALSE(Exists(dir / "x.ini"));
}

// OwnerOnly sets 0600 only when it creates the file; any later write keeps the existing mode, even
// from an object that is not OwnerOnly.
TEST(IniFile, ModeOnCreationAndKeptAcrossRewrites) {
  TempDir dir;
  IniFile secret(dir / "VELNO.ini", IniFile::CreateMode::OwnerOnly);
  secret.WriteString("Download", "proxy_pass", "pw");
  EXPECT_EQ(ModeOf(dir / "VELNO.ini"), 0600u);
  secret.WriteString("Download", "proxy_pass", "pw2");
  IniFile(dir / "VELNO.ini").WriteString("Download", "proxy_user", "u");  // a Normal object keeps 0600 too
  EXPECT_EQ(ModeOf(dir / "VELNO.ini"), 0600u);

  IniFile plain(dir / "extra.ini");
  plain.WriteString("Extra", "menu_isolinux", "a");
  EXPECT_EQ(ModeOf(dir / "extra.ini"), 0644u);

  WriteFile(dir / "other.ini", "[A]\na=1\n");
  ::chmod((dir / "other.ini").c_str(), 0640);
  // An existing 0640 file stays 0640: OwnerOnly does not tighten a file that is already there.
  IniFile(dir / "other.ini", IniFile::CreateMode::OwnerOnly).WriteString("A", "a", "2");
  EXPECT_EQ(ModeOf(dir / "other.ini"), 0640u);

  // Only the ini files remain: no temporary files left behind.
  EXPECT_EQ(FolderEntries(dir.path()).size(), 3u);
}

// Neither write changes the bytes: "a"/"A" match case-insensitively and true is stored as "1". The
// file must therefore stay untouched and keep the same inode.
TEST(IniFile, UnchangedWriteDoesNotRewrite) {
  TempDir dir;
  WriteFile(dir / "x.ini", "[A]\na=1\n");
  ino_t before = InodeOf(dir / "x.ini");
  IniFile ini(dir / "x.ini");
  ini.WriteString("a", "A", "1");
  ini.WriteBool("A", "a", true);
  EXPECT_EQ(InodeOf(dir / "x.ini"), before);
  ini.WriteString("A", "a", "2");
  EXPECT_NE(InodeOf(dir / "x.ini"), before);  // replaced by rename, not rewritten in place
}

// Objects hold no stale copy between writes, so b's write keeps the key that a wrote after b was
// made.
TEST(IniFile, EachWriteReadsTheFileAfresh) {
  TempDir dir;
  IniFile a(dir / "x.ini");
  IniFile b(dir / "x.ini");
  a.WriteString("S", "one", "1");
  b.WriteString("S", "two", "2");  // b was opened before a wrote, yet keeps a's key
  EXPECT_EQ(ReadFile(dir / "x.ini"), "[S]\none=1\ntwo=2\n");
  EXPECT_EQ(b.ReadString("S", "one"), "1");
}

// The write goes to the link's target, and the link itself is not replaced by a plain file.
TEST(IniFile, WritesThroughASymbolicLink) {
  TempDir dir;
  WriteFile(dir / "real.ini", "[A]\na=1\n");
  std::filesystem::create_symlink(dir / "real.ini", dir / "link.ini");
  IniFile(dir / "link.ini").WriteString("A", "a", "2");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
  EXPECT_EQ(ReadFile(dir / "real.ini"), "[A]\na=2\n");
}

// Inside Batch, writes stay in memory until the callback returns and are then written once, with
// OwnerOnly applied at creation.
TEST(IniFile, BatchWritesOnceAndDropsChangesOnError) {
  TempDir dir;
  const std::string path = dir / "x.ini";
  IniFile ini(path, IniFile::CreateMode::OwnerOnly);
  ini.Batch([&](IniFile& f) {
    f.WriteString("A", "a", "1");
    f.WriteString("B", "b", "2");
    EXPECT_FALSE(Exists(path));                 // nothing written yet
    EXPECT_EQ(f.ReadString("A", "a"), "1");  // but readable
    f.WriteString("A", "c", "3");
  });
  EXPECT_EQ(ReadFile(path), "[A]\na=1\nc=3\n\n[B]\nb=2\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The exception passes out of Batch, and both the file and the object's in-memory state keep the
  // values from before the batch.
  EXPECT_THROW(ini.Batch([](IniFile& f) {
    f.WriteString("A", "a", "changed");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(ReadFile(path), "[A]\na=1\nc=3\n\n[B]\nb=2\n");
  EXPECT_EQ(ini.ReadString("A", "a"), "1");
}

// A write into a folder where no file can be created fails with IniError and
// leaves the old file whole. As root, modes do not stop writes, so the write
// runs in a child process as an unprivileged user.
TEST(IniFile, FailedWriteLeavesOldFileWhole) {
  TempDir dir;
  const std::string folder = dir / "ro";
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/VELNO.ini";
  const std::string old = "[USB]\nNTFS=0\n; comment\n";
  WriteFile(path, old);
  ::chmod(path.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);

  // The result fits in an exit status: 0 for IniError, 1 when no error was raised, 2 for any other
  // exception. A child that cannot drop root exits with 3.
  auto attempt = [&]() -> int {
    try {
      IniFile ini(path);
      ini.WriteBool("USB", "NTFS", true);
      return 1;  // wrongly reported as written
    } catch (const IniError&) {
      return 0;
    } catch (...) {
      return 2;
    }
  };
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // setgid must come before setuid, because once root's user id is given up the process may no
      // longer change its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_EQ(attempt(), 0);
  }
  // Beyond the old bytes surviving, the folder must hold no leftover temporary file.
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"VELNO.ini"}));
  ::chmod(folder.c_str(), 0755);
}

TEST(IniFile, UnreadableExistingFileThrows) {
  TempDir dir;
  // Opening a folder as the ini file must raise IniError instead of being treated as an empty
  // file.
  std::filesystem::create_directory(dir / "sub.ini");  // a folder cannot be read as a file
  EXPECT_THROW(IniFile(dir / "sub.ini").WriteString("A", "a", "1"), IniError);
  // A named pipe that no one writes is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.ini").c_str(), 0644), 0);
  EXPECT_THROW(IniFile(dir / "pipe.ini").ReadString("A", "a"), IniError);
}

// The drive self-test's round trip: create, change, read back.
TEST(IniFile, DriveTestFileRoundTrip) {
  TempDir dir;
  const std::string path = dir / "test_velno.ini";
  IniFile(path).WriteString("test_sec", "test_ide", "test_text");
  IniFile(path).WriteString("test_sec", "test_ide", "test_text2");
  IniFile again(path);
  EXPECT_TRUE(again.ValueExists("test_sec", "test_ide"));
  EXPECT_EQ(again.ReadString("test_sec", "test_ide"), "test_text2");
  EXPECT_EQ(ReadFile(path), "[test_sec]\ntest_ide=test_text2\n");
}

}  // namespace
}  // namespace velno
