// File, folder and image-copy commands of the install scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/globals.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::ScriptTest;
using velno::test::WriteFile;

namespace {

TEST_F(ScriptTest, FileCommands) {
  Put("src/a.txt", "A");
  // FileCopy creates every missing level; FileMove only the last one.
  EXPECT_TRUE(Run("FileCopy", "src/a.txt|  x/y/z/a.txt  "));
  EXPECT_EQ(Read("x/y/z/a.txt"), "A");
  EXPECT_TRUE(Run("FileMove", "src/a.txt|p/q/r/a.txt"));
  EXPECT_FALSE(fs::exists(Root() + "p"));
  EXPECT_TRUE(fs::exists(Root() + "src/a.txt"));
  EXPECT_TRUE(Run("FileMove", "src/a.txt|x/new/a.txt"));
  EXPECT_EQ(Read("x/new/a.txt"), "A");
  EXPECT_FALSE(fs::exists(Root() + "src/a.txt"));
  // Moving or renaming a file onto itself keeps it.
  EXPECT_TRUE(Run("FileMove", "x/new/a.txt|x/new/./a.txt"));
  EXPECT_TRUE(Run("FileRename", "x/new/a.txt|x/new/a.txt"));
  EXPECT_EQ(Read("x/new/a.txt"), "A");
  // Another name of the same file (as a letter-case change on a case-blind drive): renamed in place.
  fs::create_hard_link(Root() + "x/new/a.txt", Root() + "x/new/b.txt");
  EXPECT_TRUE(Run("FileMove", "x/new/a.txt|x/new/b.txt"));
  EXPECT_EQ(Read("x/new/b.txt"), "A");
  EXPECT_EQ(std::distance(fs::directory_iterator(Root() + "x/new"), fs::directory_iterator()), 1);
  fs::rename(Root() + "x/new/b.txt", Root() + "x/new/a.txt");
  // FileRename onto a folder removes that folder first; never onto a folder that holds the source.
  Put("old.cfg", "O");
  Put("target/inner/f", "F");
  EXPECT_TRUE(Run("FileRename", "old.cfg|target"));
  EXPECT_EQ(Read("target"), "O");
  EXPECT_TRUE(Run("FileRename", "x/y/z/a.txt|x/y"));
  EXPECT_EQ(Read("x/y/z/a.txt"), "A");
  EXPECT_TRUE(Run("FileRename", "missing|other"));
  // FileRemove: a missing file is silent; NomeFileIso stands for the image's name.
  Put("live.iso", "I");
  EXPECT_TRUE(Run("FileRemove", "NOMEFILEISO"));
  EXPECT_FALSE(fs::exists(Root() + "live.iso"));
  EXPECT_TRUE(Run("FileRemove", "missing.txt"));
  EXPECT_TRUE(Run("FileCopy", "missing.txt|x.txt"));
  EXPECT_EQ(ErrorLog(), "File rename: File " + Root() + "x/y/z/a.txt not found\n" + "File Copy: File " + Root() +
                            "missing.txt not found\n");
}

TEST_F(ScriptTest, FolderCommands) {
  EXPECT_TRUE(Run("DirCreate", "  a\\ b/ /c"));
  EXPECT_TRUE(fs::is_directory(Root() + "a/b/c"));
  Put("src/one", "1");
  Put("src/sub/two", "22");
  fs::create_directories(Root() + "src/empty");
  EXPECT_TRUE(Run("DirMove", "src|dst/in"));
  EXPECT_EQ(Read("dst/in/one"), "1");
  EXPECT_EQ(Read("dst/in/sub/two"), "22");
  EXPECT_FALSE(fs::exists(Root() + "dst/in/empty"));
  EXPECT_FALSE(fs::exists(Root() + "src"));
  // Status lines count from 0 of the number of files.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "  ...[ 0/2 ] Copying file one");
  // Into a sub-folder of itself: refused; onto itself: nothing to do. Nothing is lost.
  EXPECT_TRUE(Run("DirMove", "dst|dst/in/deeper"));
  EXPECT_TRUE(Run("DirMove", "dst|dst"));
  EXPECT_EQ(Read("dst/in/one"), "1");
  // A missing source is reported by the copy and by the removal.
  EXPECT_TRUE(Run("DirMove", "nothere|x"));
  EXPECT_TRUE(Run("DirRemove", "dst"));
  EXPECT_FALSE(fs::exists(Root() + "dst"));
  // DirMovei386: renamed, SETUPLDR.BIN set to 700; a missing folder does nothing.
  Put("I386/SETUPLDR.BIN", "L");
  EXPECT_TRUE(Run("DirMovei386", "I386|MININT"));
  EXPECT_EQ(fs::status(Root() + "MININT/SETUPLDR.BIN").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(Run("DirMovei386", "none|other"));
  EXPECT_EQ(ErrorLog(),
            "DirMove: folder moved into itself refused: dst -> dst/in/deeper\n"
            "Copy Folder: Folder nothere not found\n"
            "Remove Directory: Folder nothere not found\n");
}

TEST_F(ScriptTest, ImageCopies) {
  WriteFile(Pf("img/live.iso"), "ISO");
  WriteFile(Pf("img/my image.iso"), "IMG");
  fs::create_directories(Pf("img/extra/sub"));
  WriteFile(Pf("img/extra/a"), "a");
  WriteFile(Pf("img/extra/sub/b"), "b");
  fs::last_write_time(Pf("img/live.iso"), fs::file_time_type::clock::now() - std::chrono::hours(48));
  // CopyImage: one missing level created, time stamp kept.
  EXPECT_TRUE(Run("CopyImage", "iso\\live.iso"));
  EXPECT_EQ(Read("iso/live.iso"), "ISO");
  EXPECT_EQ(fs::last_write_time(Root() + "iso/live.iso"), fs::last_write_time(Pf("img/live.iso")));
  // The image itself: blanks become "-", and its name is left for the inventory.
  item->SetIsoFile("my image.iso");
  EXPECT_TRUE(Run("CopyFilesDaCartellaISO", "NomeFileISO|images/"));
  EXPECT_EQ(Read("images/my-image.iso"), "IMG");
  EXPECT_EQ(ReadFile(Pf("CFG/TestoNomeISO.txt")), "my-image.iso\n");
  // The user's image may be a link of its own.
  fs::create_symlink(Pf("img/my image.iso"), Pf("img/linked.iso"));
  item->SetIsoFile("linked.iso");
  EXPECT_TRUE(Run("CopyFilesDaCartellaISO", "NomeFileISO|images/"));
  EXPECT_EQ(Read("images/linked.iso"), "IMG");
  item->SetIsoFile("my image.iso");
  // Three parameters: no destination, the image lands in the root.
  EXPECT_TRUE(Run("CopyFilesDaCartellaISO", "NomeFileISO|images/|more"));
  EXPECT_EQ(Read("my-image.iso"), "IMG");
  // A folder beside the image: its tree below the destination.
  EXPECT_TRUE(Run("CopyFilesDaCartellaISO", "extra|dest/"));
  EXPECT_EQ(Read("dest/a"), "a");
  EXPECT_EQ(Read("dest/sub/b"), "b");
  // Missing sources: one line each; the name file is still written.
  item->SetIsoFile("gone.iso");
  EXPECT_TRUE(Run("CopyImage", "x.iso"));
  EXPECT_TRUE(Run("CopyFilesDaCartellaISO", "NomeFileISO|images/"));
  EXPECT_EQ(ReadFile(Pf("CFG/TestoNomeISO.txt")), "gone.iso\n");
  EXPECT_EQ(ErrorLog(), "Copy Image: File " + Pf("img/gone.iso") + " not found\n" +
                            "Copy Files Da Cartella ISO: Folder " + Pf("img/gone.iso") + " not found\n");
}

TEST_F(ScriptTest, ACopyOverwritesInPlaceToTheSourceSize) {
  auto CopyOpen = [this](const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << from;
    job.CopyFromFd(in, from, to);
    ::close(in);
  };
  WriteFile(Pf("a"), std::string(150000, 'x'));
  WriteFile(Pf("b"), std::string(300000, 'y'));
  std::vector<int32_t> maxima;
  job.OnProgressMainMax.Bind([&](int32_t v) { maxima.push_back(v); });
  CopyOpen(Pf("a"), Pf("b"));
  EXPECT_EQ(ReadFile(Pf("b")), std::string(150000, 'x'));
  EXPECT_EQ(main_progress, (std::vector<int32_t>{0, 65536, 131072, 150000}));
  EXPECT_EQ(maxima, (std::vector<int32_t>{150000}));
  WriteFile(Pf("empty"), "");
  CopyOpen(Pf("empty"), Pf("b"));
  EXPECT_EQ(ReadFile(Pf("b")), "");
  EXPECT_EQ(maxima.size(), 1u);  // an empty file leaves the maximum alone
}

}  // namespace
