// The one 7z road with the real 7z: flat and path-keeping extraction, the
// empty target, a damaged archive kept, the opened folder's modes, listings.
#include <sys/stat.h>

#include <filesystem>

#include "archive_package_support.h"
#include "core/archive7z.h"

namespace velno {
namespace {

using test::Exists;
using test::MustRun;
using test::ReadFile;
using test::WriteFile;

class ExtractArchiveTest : public test::PackageTest {
 protected:
  // data.7z with a/b/one.txt and two.txt.
  std::string MakeArchive(const std::string& name = "data.7z") {
    WriteFile(Pf("src/a/b/one.txt"), "one\n");
    WriteFile(Pf("src/two.txt"), "two\n");
    MustRun(Pf("7z"), {"a", "-t7z", Pf(name), "a", "two.txt"}, Pf("src"));
    return Pf(name);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(ExtractArchiveTest, FlatAndWithPaths) {
  const std::string archive = MakeArchive();
  std::vector<std::string> report;
  ArchiveSink sink;
  sink.report = [&](const LogLine& l) { report.push_back(l.text()); };
  EXPECT_EQ(ExtractArchive("e", archive, "", Pf("flat"), false, &sink), 0);
  EXPECT_EQ(ReadFile(Pf("flat/one.txt")), "one\n");
  EXPECT_EQ(ReadFile(Pf("flat/two.txt")), "two\n");
  EXPECT_FALSE(Exists(Pf("flat/a/b/one.txt")));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0], " ...Extracting from " + archive);

  EXPECT_EQ(ExtractArchive("x", archive, "", Pf("tree"), true), 0);
  EXPECT_EQ(ReadFile(Pf("tree/a/b/one.txt")), "one\n");
  EXPECT_FALSE(Exists(archive));  // deleted after a clean run
}

TEST_F(ExtractArchiveTest, MaskDoubleSlashAndEmptyTarget) {
  const std::string archive = MakeArchive();
  // "//" in the archive path collapses; the mask picks one member.
  EXPECT_EQ(ExtractArchive("e", dir_.path() + "//data.7z", "a/b/one.txt", Pf("one"), false), 0);
  EXPECT_TRUE(Exists(Pf("one/one.txt")));
  EXPECT_FALSE(Exists(Pf("one/two.txt")));
  // An empty target hands the archive path itself to 7z as the output
  // folder, which 7z cannot create over the file: the run fails and the
  // archive stays although its deletion was asked for.
  EXPECT_GE(ExtractArchive("e", archive, "two.txt", "", true), 2);
  EXPECT_TRUE(std::filesystem::is_regular_file(archive));
}

TEST_F(ExtractArchiveTest, DamagedArchiveIsKept) {
  const std::string archive = MakeArchive();
  std::filesystem::resize_file(archive, std::filesystem::file_size(archive) / 2);
  const int code = ExtractArchive("x", archive, "", Pf("out"), true);
  EXPECT_GE(code, 2);
  EXPECT_TRUE(Exists(archive));
  // A missing archive is no crash either, and nothing is deleted.
  EXPECT_NE(ExtractArchive("x", Pf("missing.7z"), "", Pf("out"), true), 0);
}

TEST_F(ExtractArchiveTest, FolderNamedAfterArchiveIsOpenedWithoutWorldWrite) {
  // The archive "pkg.v2.7z" opens the folder "pkg" next to it: readable by
  // all, writable by the owner only, links inside not followed.
  MakeArchive("pkg.v2.7z");
  WriteFile(Pf("pkg/own.txt"), "x");
  ::chmod(Pf("pkg/own.txt").c_str(), 0600);
  std::filesystem::create_directories(Pf("pkg/closed"));
  ::chmod(Pf("pkg/closed").c_str(), 0700);
  WriteFile(Pf("secret"), "s");
  ::chmod(Pf("secret").c_str(), 0600);
  std::filesystem::create_symlink(Pf("secret"), Pf("pkg/link"));
  ASSERT_EQ(ExtractArchive("x", Pf("pkg.v2.7z"), "", Pf("pkg"), false), 0);
  EXPECT_EQ(Mode(Pf("pkg/own.txt")), 0644u);
  EXPECT_EQ(Mode(Pf("pkg/closed")), 0755u);
  EXPECT_EQ(Mode(Pf("pkg/a/b/one.txt")) & 0022, 0u);
  EXPECT_EQ(Mode(Pf("secret")), 0600u);
}

TEST_F(ExtractArchiveTest, ListingsAndSubFolders) {
  const std::string archive = MakeArchive();
  EXPECT_TRUE(ListArchive("ONE.TXT", archive));
  EXPECT_FALSE(ListArchive("three.txt", archive));
  EXPECT_FALSE(ListArchive("one.txt", Pf("missing.7z")));

  ArchiveListing listing;
  ASSERT_TRUE(ListArchiveMembers(archive, listing));
  EXPECT_EQ(listing.type, "7z");
  int files = 0, folders = 0;
  for (const auto& m : listing.members) (m.folder ? folders : files)++;
  EXPECT_EQ(files, 2);
  EXPECT_EQ(folders, 2);

  std::filesystem::create_directories(Pf("list/sub1"));
  std::filesystem::create_directory_symlink(Pf("list/sub1"), Pf("list/link"));
  WriteFile(Pf("list/file"), "x");
  std::vector<std::string> subs;
  ListSubFolders(Pf("list/"), subs);
  EXPECT_EQ(subs, std::vector<std::string>{Pf("list/sub1")});
}

TEST(TechnicalListingTest, KindsOfMembers) {
  const std::string out =
      "Path = p.zip\nType = zip\n\n----------\n"
      "Path = f.txt\nFolder = -\nSize = 3\nAttributes =  -rw-r--r--\n\n"
      "Path = d\nFolder = +\nAttributes = D drwxr-xr-x\n\n"
      "Path = l\nFolder = -\nAttributes =  lrwxrwxrwx\n\n"
      "Path = dev\nAttributes =  crw-r--r--\n\n"
      "Path = py\nAttributes = V 01800000 0rw-------\n\n"
      "Path = hard\nHard Link = f.txt\n";
  ArchiveListing l = ParseTechnicalListing(out);
  EXPECT_EQ(l.type, "zip");
  ASSERT_EQ(l.members.size(), 6u);
  EXPECT_EQ(l.members[0].size, 3);
  EXPECT_FALSE(l.members[0].folder || l.members[0].link || l.members[0].special);
  EXPECT_TRUE(l.members[1].folder);
  EXPECT_TRUE(l.members[2].link);
  EXPECT_TRUE(l.members[3].special);
  EXPECT_FALSE(l.members[4].folder || l.members[4].link || l.members[4].special);
  EXPECT_TRUE(l.members[5].link);
}

}  // namespace
}  // namespace velno
