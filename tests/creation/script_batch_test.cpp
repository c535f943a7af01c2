// Batch tools taken from a fixture tools archive (argv-recording scripts under
// the Windows tools' names), and the persistence file with the real dd and
// mke2fs behind a fake sudo that checks where the password arrives.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/globals.h"
#include "core/process.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::ScriptTest;
using velno::test::WriteFile;
using velno::test::WriteScript;

namespace {

class ScriptBatchTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    InstallArchiver();
    fs::create_directories(Pf("fixture"));
    WriteScript(Pf("fixture/bcdedit.exe"),
                "printf '[%s]' \"$@\" >> " + Pf("bcd_argv") + "; echo >> " + Pf("bcd_argv") +
                    "\ncase \" $* \" in *' /copy '*) echo 'The entry was successfully copied to {0a1b-22cc}.';; "
                    "*) echo 'The operation completed successfully.';; esac\n");
    WriteScript(Pf("fixture/gsar.exe"), "printf '[%s]' \"$@\" > " + Pf("gsar_argv") + "\necho done\n");
    ProcessOptions o;
    o.workdir = Pf("fixture");
    ASSERT_TRUE(RunProcess(Pf("7z"), {"a", Pf("tools.7z"), "bcdedit.exe", "gsar.exe"}, o).Ok());
    fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
    fs::create_directories(Root() + "boot");
    WriteFile(Root() + "boot/BCD", "store");
  }
};

TEST_F(ScriptBatchTest, IdentifierRoundTripAndRefusals) {
  EXPECT_TRUE(Run("EseguiBatch1", "boot|bcdedit.exe|bcdedit.exe /store BCD /copy {default} /d \"Live Win\"|out.txt"));
  EXPECT_EQ(job.ValoreIdentifier, "0a1b-22cc");
  EXPECT_FALSE(fs::exists(Root() + "boot/identifier"));
  EXPECT_TRUE(fs::exists(Pf("tools/bcdedit.exe")));  // taken out of the tools archive
  job.ValoreDevice = "7619dcc8-fafe";
  EXPECT_TRUE(Run("EseguiBatch2",
                  "boot|bcdedit.exe|bcdedit.exe /store BCD /set {ValoreIdentifier} device ramdisk=[boot]\\x.wim,"
                  "{valoredevice}|enum.txt"));
  EXPECT_EQ(ReadFile(Pf("bcd_argv")),
            "[/store][BCD][/copy][{default}][/d][Live Win]\n"
            "[/store][BCD][/set][{0a1b-22cc}][device][ramdisk=[boot]\\x.wim,{7619dcc8-fafe}]\n");
  EXPECT_EQ(Read("boot/enum.txt"), "The operation completed successfully.\n\n");
  // gsar with three parameters: the output is read and dropped.
  EXPECT_TRUE(Run("EseguiBatch", "boot|gsar.exe|gsar.exe -s:x00 -r:x01 -o BCD"));
  EXPECT_EQ(ReadFile(Pf("gsar_argv")), "[-s:x00][-r:x01][-o][BCD]");
  // Refused: a value that could change the command, another tool, a command line of another tool.
  job.ValoreIdentifier = "x;reboot";
  EXPECT_TRUE(Run("EseguiBatch", "boot|bcdedit.exe|bcdedit.exe /set {ValoreIdentifier} x|o.txt"));
  EXPECT_TRUE(Run("EseguiBatch", "boot|../../bin/sh|../../bin/sh -c id|o.txt"));
  EXPECT_TRUE(Run("EseguiBatch", "boot|gsar.exe|bcdedit.exe /enum|o.txt"));
  EXPECT_FALSE(fs::exists(Root() + "boot/o.txt"));
  EXPECT_EQ(ErrorLog(),
            "EseguiBatch: value refused: boot|bcdedit.exe|bcdedit.exe /set {ValoreIdentifier} x|o.txt\n"
            "EseguiBatch: tool refused: ../../bin/sh ../../bin/sh -c id\n"
            "EseguiBatch: command line refused: gsar.exe bcdedit.exe /enum\n");
}

TEST_F(ScriptBatchTest, ToolThatCannotStartLeavesALineEnd) {
  fs::create_directories(Pf("tools"));
  WriteFile(Pf("tools/bcdedit.exe"), "MZ not for this system");
  ::chmod(Pf("tools/bcdedit.exe").c_str(), 0644);
  EXPECT_TRUE(Run("EseguiBatch", "boot|bcdedit.exe|bcdedit.exe /enum all|enum.txt"));
  EXPECT_EQ(Read("boot/enum.txt"), "\n");
  EXPECT_EQ(ErrorLog(), "");
}

class ScriptPersistenceTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_password_ = SudoPassword;
    fs::create_directories(Pf("bin"));
    // "sudo -n" fails (a password is needed); with -S the password is read from standard input.
    WriteScript(Pf("bin/sudo"), "if [ \"$1\" = -n ]; then exit 1; fi\n"
                                "printf '%s ' \"$@\" >> " + Pf("sudo_argv") + "; echo >> " + Pf("sudo_argv") +
                                "\nIFS= read -r pw; printf '%s\\n' \"$pw\" >> " + Pf("sudo_stdin") +
                                "\nshift 4\nif [ \"$1\" = dd ] && [ -e " + Pf("fail_dd") +
                                " ]; then echo partial > \"${3#of=}\"; exit 1; fi\nexec \"$@\"\n");
    ::setenv("PATH", (Pf("bin") + ":" + saved_path_).c_str(), 1);
    SudoPassword = "s3cret pw";
    job.PersistenceOn = true;
    item->SetPersistence("8");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    SudoPassword = saved_password_;
    ScriptTest::TearDown();
  }
  std::string saved_path_, saved_password_;
};

TEST_F(ScriptPersistenceTest, RealFileFormattedWithItsLabel) {
  job.SerialUSB = "1234-ABCD";
  EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1"));
  EXPECT_EQ(fs::file_size(Root() + "casper-rw"), 8388608u);
  ProcessResult label = RunProcess("e2label", {Root() + "casper-rw"});
  EXPECT_EQ(label.output, "casper-rw\n");
  // The password reached sudo on standard input only.
  EXPECT_EQ(ReadFile(Pf("sudo_stdin")), "s3cret pw\ns3cret pw\n");
  EXPECT_EQ(ReadFile(Pf("sudo_argv")).find("s3cret"), std::string::npos);
  EXPECT_NE(ReadFile(Pf("sudo_argv")).find("of=" + Root() + "casper-rw bs=1024k count=8 oflag=nofollow"),
            std::string::npos);
  // Overlay files get the drive's serial; format flag 0: created, not formatted.
  EXPECT_TRUE(Run("CreaPersistenza", "writable-overlay|1|0"));
  EXPECT_EQ(fs::file_size(Root() + "writable-overlay-VELNO-1234-ABCD"), 8388608u);
  EXPECT_FALSE(RunProcess("e2label", {Root() + "writable-overlay-VELNO-1234-ABCD"}).Ok());
  // Create flag 0: an empty file, no command; an existing file without the overwrite flag stays.
  EXPECT_TRUE(Run("CreaPersistenza", "home-rw|0|1"));
  EXPECT_EQ(fs::file_size(Root() + "home-rw"), 0u);
  EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1"));
  EXPECT_EQ(fs::file_size(Root() + "casper-rw"), 8388608u);
  EXPECT_EQ(ReadFile(Pf("sudo_stdin")), "s3cret pw\ns3cret pw\ns3cret pw\n");
}

TEST_F(ScriptPersistenceTest, FailuresAndLinksLeaveNothingBehind) {
  // dd fails after writing a little: the partial file goes.
  WriteFile(Pf("fail_dd"), "");
  EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1"));
  EXPECT_FALSE(fs::exists(Root() + "casper-rw"));
  EXPECT_EQ(statuses.back(), "Persistence file not created!");
  fs::remove(Pf("fail_dd"));
  // A size that is not plain decimal megabytes is a bad size: nothing created, nothing run.
  for (const char* size : {"$7ff", "+8", "-8", "0x10", "0", "8 MB"}) {
    item->SetPersistence(size);
    statuses.clear();
    EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1")) << size;
    EXPECT_FALSE(fs::exists(Root() + "casper-rw")) << size;
    ASSERT_FALSE(statuses.empty()) << size;
    EXPECT_EQ(statuses.back(), "Persistence file not created!") << size;
  }
  // FAT32 holds no file of 4096 MB: refused before anything runs.
  item->SetPersistence("4096");
  EXPECT_TRUE(Run("CreaPersistenza", "big-rw|1|1"));
  EXPECT_FALSE(fs::exists(Root() + "big-rw"));
  // A link in place of the file is never written through, even with overwrite.
  item->SetPersistence("8");
  item->SetOverwrite(true);
  WriteFile(Pf("sentinel"), "keep");
  fs::create_symlink(Pf("sentinel"), Root() + "casper-rw");
  EXPECT_TRUE(Run("CreaPersistenza", "casper-rw|1|1"));
  EXPECT_EQ(ReadFile(Pf("sentinel")), "keep");
  EXPECT_TRUE(fs::is_symlink(Root() + "casper-rw"));
  EXPECT_EQ(ReadFile(Pf("sudo_argv")).find("big-rw"), std::string::npos);
  EXPECT_EQ(ReadFile(Pf("sudo_argv")).find("mke2fs"), std::string::npos);
}

}  // namespace
