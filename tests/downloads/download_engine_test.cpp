// One download thread against the loopback server with the real wget and 7z:
// what arrives, what is recorded, and what is never reported as success.
#include <filesystem>

#include "download_harness.h"
#include "downloads/download_thread.h"
#include "downloads/wget.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class DownloadEngineTest : public DownloadTestBase {
 protected:
  // Zips the folder `member` of `from` into archive.
  void Zip(const std::string& from, const std::string& member, const std::string& archive) {
    ProcessOptions o;
    o.workdir = from;
    ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-tzip", archive, member}, o).exit_code, 0);
  }
};

TEST_F(DownloadEngineTest, GoodImageReplacesTheOlderOneAlongTheOldChain) {
  MakeIso(Pf("srv/good.iso"));
  WriteFile(Pf("ISO/good.iso"), "older image");
  WriteFile(Pf("ISO/good.iso.old"), "oldest");
  Serve();
  RecordingHost host;
  RunThread(MakeItem("av-1", "Good Rescue", Url("/good.iso")), host);
  EXPECT_EQ(host.Count("ended"), 1);
  EXPECT_EQ(host.ended_file, Pf("ISO") + "/good.iso");
  EXPECT_EQ(host.Count("listremove"), 0);
  EXPECT_EQ(ReadFile(Pf("ISO/good.iso")), ReadFile(Pf("srv/good.iso")));
  EXPECT_EQ(ReadFile(Pf("ISO/good.iso(2).old")), "older image");
  EXPECT_EQ(ReadFile(Pf("ISO/good.iso.old")), "oldest");
  EXPECT_EQ(ReadFile(Pf("CFG/older")), Pf("ISO") + "/good.iso(2).old\n");
  EXPECT_FALSE(Exists(Pf("ISO/good.iso.temp")));
  EXPECT_EQ(host.Count("slotended"), 1);
  EXPECT_EQ(host.Count("next"), 1);
}

TEST_F(DownloadEngineTest, CorruptedImageIsDeletedTheOlderOneRestoredAndYesDownloadsAgain) {
  WriteFile(Pf("srv/rnd.iso"), std::string(5000, 'r'));
  WriteFile(Pf("ISO/rnd.iso"), "older image");
  Serve();
  RecordingHost host;
  host.restart_answers = {true, false};
  RunThread(MakeItem("av-2", "Random", Url("/rnd.iso")), host);
  EXPECT_EQ(host.asked, 2);
  EXPECT_EQ(Requests("/rnd.iso"), 2);
  EXPECT_EQ(host.Count("ended"), 0);
  EXPECT_EQ(host.Count("listremove"), 1);  // No: the item leaves the queue file
  EXPECT_EQ(ReadFile(Pf("ISO/rnd.iso")), "older image");
  EXPECT_FALSE(Exists(Pf("ISO/rnd.iso.old")));
  EXPECT_FALSE(Exists(Pf("CFG/older")));
  EXPECT_EQ(host.Count("slotended"), 1);  // the end steps run once
}

// Outcomes that must never be recorded as the item's image.
TEST_F(DownloadEngineTest, FailuresAreNeverRecorded) {
  MakeIso(Pf("srv/whole.iso"));
  fs::create_directories(Pf("zipsrc/sub"));
  fs::copy_file(Pf("srv/whole.iso"), Pf("zipsrc/sub/a.iso"));
  Zip(Pf("zipsrc"), "sub", Pf("srv/pack.zip"));
  const std::string zip_half = std::to_string(fs::file_size(Pf("srv/pack.zip")) / 2);
  Serve();
  struct Case {
    std::string link;
    std::string leftover;  // a file that stays in the download folder ("" none)
  };
  const Case cases[] = {
      {Url("/missing.iso"), ""},
      {Url("/~nolen/~cut=200000/whole.iso"), ""},  // cut short, no length: the image test fails
      {Url("/~nolen/~cut=" + zip_half + "/pack.zip"), "pack.zip"},  // the archive test fails; it stays
      {Url("/dir/"), ""},                                // no file name
      {"file:///etc/passwd", ""},                        // not a web link
      {"-O/tmp/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RecordingHost host;
    RunThread(MakeItem("av-3", "Broken", c.link), host);
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    EXPECT_FALSE(Exists(Pf("ISO/whole.iso")));
    EXPECT_FALSE(Exists(Pf("ISO/a.iso")));
    if (!c.leftover.empty()) {
      EXPECT_TRUE(Exists(Pf("ISO/" + c.leftover)));
    }
  }
  EXPECT_FALSE(Exists("/tmp/x"));
}

TEST_F(DownloadEngineTest, BodyCutShortAfterAnnouncedLengthStaysATempFile) {
  WriteFile(Pf("srv/big.iso"), std::string(400000, 'b'));
  // wget retries a cut body by itself; with the range ignored and one try it
  // ends with the short file: the announced length decides.
  WriteScript(Pf("bin/wget"), "exec /usr/bin/wget --tries=1 \"$@\"\n");
  const std::string path = getenv("PATH");
  setenv("PATH", (Pf("bin") + ":" + path).c_str(), 1);
  Serve();
  RecordingHost host;
  RunThread(MakeItem("av-4", "Cut", Url("/~cut=100000/big.iso")), host);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(host.Count("ended"), 0);
  EXPECT_EQ(host.Count("listremove"), 1);
  EXPECT_FALSE(Exists(Pf("ISO/big.iso")));
  EXPECT_TRUE(Exists(Pf("ISO/big.iso.temp")));
}

TEST_F(DownloadEngineTest, ArchivesGiveTheirImagesAndUserFoldersStayUntouched) {
  MakeIso(Pf("srv/inner.iso"));
  fs::create_directories(Pf("zipsrc/sub"));
  fs::create_directories(Pf("tarsrc/deep"));
  fs::copy_file(Pf("srv/inner.iso"), Pf("zipsrc/sub/a.iso"));
  fs::copy_file(Pf("srv/inner.iso"), Pf("tarsrc/deep/b.img"));
  Zip(Pf("zipsrc"), "sub", Pf("srv/pack.zip"));
  ASSERT_EQ(RunProcess("tar", {"czf", Pf("srv/x.tar.gz"), "-C", Pf("tarsrc"), "deep"}).exit_code, 0);
  // Folders of the user's named like the archives' stems.
  WriteFile(Pf("ISO/pack/keep.txt"), "mine");
  WriteFile(Pf("ISO/x/keep.txt"), "mine too");
  Serve();
  struct Case {
    std::string link, image, archive;
  };
  for (const Case& c : {Case{Url("/pack.zip"), "a.iso", "pack.zip"}, Case{Url("/x.tar.gz"), "b.img", "x.tar.gz"}}) {
    SCOPED_TRACE(c.link);
    RecordingHost host;
    RunThread(MakeItem("av-5", "Packed", c.link), host);
    EXPECT_EQ(host.ended_file, Pf("ISO") + "/" + c.image);
    EXPECT_EQ(ReadFile(Pf("ISO/" + c.image)), ReadFile(Pf("srv/inner.iso")));
    EXPECT_FALSE(Exists(Pf("ISO/" + c.archive)));
  }
  EXPECT_EQ(ReadFile(Pf("ISO/pack/keep.txt")), "mine");
  EXPECT_EQ(ReadFile(Pf("ISO/x/keep.txt")), "mine too");
  for (const auto& e : fs::directory_iterator(Pf("ISO")))
    EXPECT_EQ(e.path().filename().string().find(".velno-unpack"), std::string::npos) << e.path();
}

TEST_F(DownloadEngineTest, ShellCharactersAndDashesReachTheServerAsData) {
  const std::string name = "-q;$(touch PWNED)'a\"b`id`.iso";
  MakeIso(Pf("srv/") + name);
  Serve();
  RecordingHost host;
  // The characters go percent-encoded where a link must have them encoded.
  RunThread(MakeItem("av-6", "Odd", Url("/-q;$(touch%20PWNED)'a%22b%60id%60.iso")), host);
  EXPECT_EQ(host.Count("ended"), 1);
  EXPECT_FALSE(Exists(Pf("PWNED")));
  EXPECT_FALSE(Exists(Pf("ISO/PWNED")));
  EXPECT_EQ(Requests("/-q;$(touch%20PWNED)"), 1);
}

TEST_F(DownloadEngineTest, StoppedDownloadEndsItsWgetAndLeavesOnlyTheTempFile) {
  WriteFile(Pf("srv/slow.iso"), std::string(2000000, 's'));
  Serve();
  RecordingHost host;
  auto run = std::make_shared<DownloadRun>();
  run->active = true;
  TDownload::Settings s;
  s.folder = Pf("ISO");
  s.use_system_wget = true;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto t = std::make_shared<TDownload>(MakeItem("av-7", "Slow", Url("/~rate=200000/slow.iso")), s, flag, run, host,
                                       loop_);
  t->Start(registry_);
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 1 && Exists(Pf("ISO/slow.iso.temp")); }, 20000));
  loop_.RunUntil([] { return false; }, 1200);
  t->StopDownload();  // the GUI thread's stop
  ASSERT_TRUE(loop_.RunUntil([&] { return t->Ended(); }, 20000));
  EXPECT_EQ(CountWget(Pf("ISO")), 0);
  EXPECT_TRUE(Exists(Pf("ISO/slow.iso.temp")));
  EXPECT_FALSE(Exists(Pf("ISO/slow.iso")));
  // The stop ended the slot once; the thread added nothing after it.
  EXPECT_EQ(host.Count("slotended"), 1);
  EXPECT_EQ(host.Count("next"), 0);
  EXPECT_EQ(host.Count("listremove"), 0);
}

}  // namespace
}  // namespace velno::test
