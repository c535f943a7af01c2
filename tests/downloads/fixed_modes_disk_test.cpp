// The image folder on a disk that keeps no modes (NTFS through its FUSE
// driver), mounted with a umask that closes it to others, or with
// "permissions" and the folder made 0755: a download is finished in a folder
// of its own there and recorded with the bytes the server sent, as mounted
// and after the disk is mounted again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "download_harness.h"
#include "ntfs_disk.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class FixedModesDownloadTest : public DownloadTestBase {};

TEST_F(FixedModesDownloadTest, ADownloadIsFinishedAndRecordedThere) {
  if (::geteuid() != 0 || !PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  MakeIso(Pf("srv/good.iso"));
  Serve();
  const struct {
    const char* options;
    bool chmod_go_w;
  } mounts[] = {{"umask=022", false}, {"permissions", true}};
  int n = 0;
  for (const auto& m : mounts) {
    SCOPED_TRACE(std::string("mounted with ") + m.options);
    NtfsDisk disk(Pf("disk" + std::to_string(++n) + ".img"), Pf("ISO"), m.options);
    std::string why;
    ASSERT_TRUE(disk.Make(&why)) << why;
    if (m.chmod_go_w) fs::permissions(Pf("ISO"), fs::perms(0755));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "as mounted" : "mounted again");
      const std::string file = "good" + std::to_string(round) + ".iso";
      RecordingHost host;
      RunThread(MakeItem("av-" + std::to_string(n) + std::to_string(round), "Good", Url("/good.iso")), host, 0,
                [&](TDownload::Settings& s) { s.file = file; });
      EXPECT_EQ(host.Count("ended"), 1);
      for (const std::string& r : host.reports) EXPECT_EQ(r.find("no folder of its own"), std::string::npos) << r;
      EXPECT_EQ(host.ended_file, Pf("ISO") + "/" + file);
      EXPECT_EQ(ReadFile(Pf("ISO/" + file)), ReadFile(Pf("srv/good.iso")));
      EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
      for (const auto& e : fs::directory_iterator(Pf("ISO")))
        EXPECT_NE(e.path().filename().string().rfind(".velno-unpack-", 0), 0u) << "the finishing folder stayed";
      ASSERT_TRUE(disk.Remount(&why)) << why;
    }
  }
}

// With the driver's defaults every account may write there: the download is
// not finished in a folder others may change, and the reason says how to
// mount the disk; what arrived stays as the partial file.
TEST_F(FixedModesDownloadTest, WhereEveryAccountMayWriteTheReasonSaysHowToMountTheDisk) {
  if (::geteuid() != 0 || !PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  MakeIso(Pf("srv/good.iso"));
  Serve();
  NtfsDisk disk(Pf("disk.img"), Pf("ISO"), "");
  std::string why;
  ASSERT_TRUE(disk.Make(&why)) << why;
  RecordingHost host;
  RunThread(MakeItem("av-1", "Good", Url("/good.iso")), host);
  EXPECT_EQ(host.Count("ended"), 0);
  std::string reports;
  for (const std::string& r : host.reports) reports += r + "\n";
  EXPECT_NE(reports.find("mount the disk at " + Pf("ISO") + " with an owner and a umask (for example "
                         "\"-o uid=0,gid=0,umask=022\")"),
            std::string::npos)
      << reports;
  EXPECT_FALSE(Exists(Pf("ISO/good.iso")));
  EXPECT_EQ(ReadFile(Pf("ISO/good.iso.temp")), ReadFile(Pf("srv/good.iso")));
}

}  // namespace
}  // namespace velno::test
