// One download thread against the loopback server with the real wget and 7z:
// what arrives, what is recorded, and what is never reported as success.
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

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
      {Url("/~nolen/~cut=" + zip_half + "/pack.zip"), "pack.zip.temp"},  // the archive test fails; kept to resume
      {Url("/dir/"), ""},                                // no file name
      {"file:///etc/passwd", ""},                        // not a web link
      {"-O" + Pf("dash-o"), ""},  // a file of the test's own: /tmp is shared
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
  EXPECT_FALSE(Exists(Pf("dash-o")));
}

// An item name that tries to start lines of its own in the daily log (a line
// feed with a time stamp, a CR, an escape sequence, a C1 control, the line
// separator): every line the download writes keeps it escaped on its line.
TEST_F(DownloadEngineTest, ItemNamesNeverForgeLogLines) {
  MakeIso(Pf("srv/good.iso"));
  Serve();
  const std::pair<std::string, std::string> breakers[] = {
      {"\n", "\\n"}, {"\r", "\\r"}, {"\x1b[2K", "\\x1B[2K"}, {"\xC2\x85", "\\u0085"}, {"\xE2\x80\xA8", "\\u2028"}};
  for (const auto& [raw, escaped] : breakers) {
    const std::string forged = raw + "01-01-2026:08:00:00 - FORGED-CATALOGUE-NAME";
    for (const std::string& link : {Url("/good.iso"), Url("/missing.iso")}) {
      SCOPED_TRACE(escaped + " " + link);
      fs::remove(Pf("ISO/good.iso"));
      RecordingHost host;
      RunThread(MakeItem("av-9", "Virus" + forged, link), host);
      const std::string log = test::TodaysLog();
      EXPECT_NE(log.find("Virus" + escaped + "01-01-2026:08:00:00 - FORGED"), std::string::npos) << log;
      EXPECT_EQ(log.find(forged), std::string::npos) << log;
    }
  }
  // The report tab: the link check's line about the item names it as a value,
  // so the line feed cannot start a report line of its own.
  ListCatalogue catalogue;
  RecordingView view(loop_);
  DownloadQueue queue(catalogue, nullptr, view, loop_, registry_);
  queue.VerifyLinkEnded(1048576, MakeItem("av-9", "Virus\n01-01-2026:08:00:00 - FORGED", Url("/good.iso")), false);
  ASSERT_FALSE(view.report.empty());
  for (const std::string& entry : view.report) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(line.rfind("01-01-2026:08:00:00 - FORGED", 0), 0u) << entry;
  }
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

// A body cut without a length is never recorded: archives in any letter case
// fail 7z's test, and any file shorter than the link check's length is cut.
// Each stays a .temp for resuming. A body that only the closing connection
// ended counts as whole only when something confirms it: the link check's
// length for this very link, or the image's own test.
TEST_F(DownloadEngineTest, BodyCutWithoutALengthIsNeverRecorded) {
  std::string noise;
  for (uint32_t x = 25; noise.size() < 400000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  fs::create_directories(Pf("zipsrc"));
  WriteFile(Pf("zipsrc/noise.dat"), noise);
  ProcessOptions o;
  o.workdir = Pf("zipsrc");
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", Pf("srv/pack.7z"), "noise.dat"}, o).exit_code, 0);
  ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-tzip", Pf("srv/PACK.ZIP"), "noise.dat"}, o).exit_code, 0);
  WriteFile(Pf("srv/tool.bin"), noise);
  WriteFile(Pf("srv/setup.exe"), noise);
  Serve();
  struct Case {
    std::string file;
    int64_t checked;  // the link check's length (0: none)
    bool cut;
  };
  const Case cases[] = {
      {"pack.7z", 0, true},          {"PACK.ZIP", 0, true},        {"tool.bin", 400000, true},
      {"setup.exe", 400000, true},   {"setup.exe", 400000, false},  // whole: recorded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.cut ? " cut" : " whole"));
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    const std::string link = Url(c.cut ? "/~nolen/~cut=100000/" + c.file : "/~nolen/" + c.file);
    RecordingHost host;
    RunThread(MakeItem("av-6", "Cut " + c.file, link), host, 0, [&](TDownload::Settings& s) {
      s.checked_size = c.checked;
      s.checked_link = link;
    });
    EXPECT_EQ(host.Count("ended"), c.cut ? 0 : 1);
    EXPECT_EQ(Exists(Pf("ISO/" + c.file)), !c.cut);
    EXPECT_EQ(Exists(Pf("ISO/" + c.file + ".temp")), c.cut);
  }
  // Nothing confirms a close-delimited body: the link check's length counts
  // only for the link it measured, and a .bin has no test of its own.
  MakeIso(Pf("srv/whole.iso"));
  struct Unconfirmed {
    std::string path;
    std::string checked_link;  // the link the check measured ("": none)
    bool recorded;
  };
  const Unconfirmed unconfirmed[] = {
      {"/~nolen/~cut=100000/tool.bin", Url("/elsewhere/tool.bin"), false},
      {"/~nolen/tool.bin", "", false},
      {"/~nolen/whole.iso", "", true},  // the image's test confirms it
  };
  for (const Unconfirmed& c : unconfirmed) {
    SCOPED_TRACE(c.path);
    fs::remove_all(Pf("ISO"));
    RecordingHost other;
    RunThread(MakeItem("av-7", "Moved", Url(c.path)), other, 0, [&](TDownload::Settings& s) {
      s.checked_size = c.checked_link.empty() ? 0 : 400000;
      s.checked_link = c.checked_link;
    });
    EXPECT_EQ(other.Count("ended"), c.recorded ? 1 : 0);
    ASSERT_FALSE(other.reports.empty());
    const std::string file = c.path.substr(c.path.rfind('/') + 1);
    if (c.recorded) {
      EXPECT_EQ(ReadFile(Pf("ISO/" + file)), ReadFile(Pf("srv/" + file)));
      continue;
    }
    EXPECT_FALSE(Exists(Pf("ISO/" + file)));
    EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
    EXPECT_NE(other.reports.back().find("the server gave no length and only closing the connection ended the file"),
              std::string::npos)
        << other.reports.back();
  }
}

// A server that stops sending ends the download within wget's read timeout;
// the .temp file then resumes where it stopped.
TEST_F(DownloadEngineTest, StalledServerEndsTheSlotAndTheDownloadResumes) {
  MakeIso(Pf("srv/big.iso"), 600000);
  Serve();
  RecordingHost stalled;
  RunThread(MakeItem("av-8", "Stalled", Url("/~stall=100000/big.iso")), stalled, 0, [](TDownload::Settings& s) {
    s.limits.read_timeout_s = 2;
    s.limits.tries = 2;
    s.limits.wait_retry_s = 1;
  });
  EXPECT_EQ(stalled.Count("ended"), 0);
  EXPECT_EQ(stalled.Count("slotended"), 1);
  // wget's own reason reaches the report and the log.
  EXPECT_EQ(stalled.reports.back().rfind("Download of big.iso terminate with error!: Read error at byte ", 0), 0u)
      << stalled.reports.back();
  EXPECT_NE(stalled.reports.back().find("(Connection timed out). Giving up."), std::string::npos);
  EXPECT_NE(TodaysLog().find("big.iso terminate with error! Read error at byte "), std::string::npos);
  EXPECT_EQ(Requests("/~stall=100000/big.iso"), 2);  // the tries
  ASSERT_TRUE(Exists(Pf("ISO/big.iso.temp")));
  EXPECT_GE(fs::file_size(Pf("ISO/big.iso.temp")), 100000u);
  RecordingHost resumed;
  RunThread(MakeItem("av-8", "Stalled", Url("/big.iso")), resumed);
  EXPECT_EQ(resumed.Count("ended"), 1);
  EXPECT_EQ(ReadFile(Pf("ISO/big.iso")), ReadFile(Pf("srv/big.iso")));
  bool ranged = false;
  for (const auto& l : server_->LogLines()) ranged = ranged || l.find("bytes=") != std::string::npos;
  EXPECT_TRUE(ranged);
}

// An archive that does not fit unpacked is kept where it was downloaded and
// nothing is recorded; the user is told it is the space.
TEST_F(DownloadEngineTest, ArchiveThatDoesNotFitIsKeptAndTheSpaceNamed) {
  fs::create_directories(Pf("zipsrc/sub"));
  MakeIso(Pf("zipsrc/sub/big.iso"), 3000000);
  Zip(Pf("zipsrc"), "sub", Pf("srv/big.zip"));
  ASSERT_LT(fs::file_size(Pf("srv/big.zip")), 500000u);
  SmallDisk disk(Pf("ISO"), "2m");
  if (!disk.Ok()) GTEST_SKIP() << "needs root and mount namespaces";
  Serve();
  RecordingHost host;
  RunThread(MakeItem("av-9", "Packed big", Url("/big.zip")), host);
  EXPECT_EQ(host.Count("ended"), 0);
  EXPECT_EQ(ReadFile(Pf("ISO/big.zip")), ReadFile(Pf("srv/big.zip")));
  EXPECT_FALSE(Exists(Pf("ISO/big.iso")));
  ASSERT_FALSE(host.reports.empty());
  EXPECT_NE(host.reports.back().find("not enough space"), std::string::npos) << host.reports.back();
  for (const auto& e : fs::directory_iterator(Pf("ISO")))
    EXPECT_EQ(e.path().filename().string().find(".velno-"), std::string::npos) << e.path();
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

// A download is recorded only when the file is the bytes of one transfer
// and has the length the server gave for it: the whole body of a 200 with
// nothing before it, or the .temp continued by a 206 (the total of its
// Content-Range); never empty, even where the server said 0. A .temp left by an
// earlier attempt is continued by a 206; met by a 200 (which wget would
// append behind it, or find "already fully retrieved"), by a 416 or by a 206
// that starts elsewhere (wget gives up on it), it goes and the download
// starts over once, from byte 0. Answers are those wget began: a status line
// among the headers is none. Two bodies in one wget run (its own retry) are
// no one transfer either.
TEST_F(DownloadEngineTest, ADownloadIsRecordedOnlyWhenWhole) {
  std::string real;
  for (int i = 0; i < 20000; ++i) real += static_cast<char>('a' + i % 26);
  WriteFile(Pf("srv/a.bin"), real);
  WriteFile(Pf("srv/empty.bin"), "");
  Serve();
  struct Case {
    const char* name;
    std::optional<std::string> temp;  // the .temp before the download
    std::string path;                 // the link's path
    int64_t checked;                  // the link check's length (0: none)
    std::optional<std::string> got;   // the file recorded (nullopt: none)
    int requests;                     // requests for the file
  };
  // Each .temp is longer than the few KiB a resume asks for again (a shorter
  // one is downloaded again whole, with no range).
  const std::string stale_long(30000, 'x');
  const std::string zeros(8000, '\0');
  const std::string zeros_whole(real.size(), '\0');
  const Case cases[] = {
      {"the true start, continued by a 206", real.substr(0, 8000), "/a.bin", 0, real, 1},
      // The whole file once more (200) is a download of its own: the bytes
      // asked for again came the same, so it is kept, with no second request.
      {"the true start, the range ignored: a 200 with the whole file", real.substr(0, 8000), "/~norange/a.bin", 0,
       real, 1},
      {"whole already: the last bytes asked for again come the same, with the same length", real, "/a.bin", 0, real,
       1},
      {"whole already, the range ignored", real, "/~norange/a.bin", 0, real, 1},
      {"stale zeros, the range ignored: a 200 with its length", zeros, "/~norange/a.bin", 0, real, 2},
      {"stale zeros, the range ignored: a chunked 200 without a length that the link check's length confirms", zeros,
       "/~norange/~chunked/a.bin", 20000, real, 2},
      {"stale zeros, the range ignored: a 200 whose body is longer than its length", zeros, "/~badrange/a.bin", 0,
       real, 2},
      {"zeros as long as the file, the range ignored: already fully retrieved", zeros_whole, "/~norange/a.bin", 0,
       real, 2},
      {"zeros as long as the file, a 416 names the .temp's own length", zeros_whole, "/a.bin", 0, real, 2},
      {"longer, the 416 names the real length", stale_long, "/a.bin", 0, real, 2},
      {"longer, as long as the link check found, the 416 names the real length: the 200 that follows gives "
       "another length than the link check's",
       stale_long, "/a.bin", 30000, std::nullopt, 2},
      {"longer than the link check's length", stale_long, "/a.bin", 20000, real, 1},
      {"longer, the range ignored", stale_long, "/~norange/a.bin", 0, real, 2},
      {"shorter, every answer a 416 without a length", std::string(10000, 'x'), "/~status=416/a.bin", 0,
       std::nullopt, 2},
      {"none, every answer a 416 without a length", std::nullopt, "/~status=416/a.bin", 0, std::nullopt, 1},
      {"none, the server says 0 bytes", std::nullopt, "/empty.bin", 0, std::nullopt, 1},
      {"stale zeros, every range answered by a 206 from byte 0", zeros, "/~from0/a.bin", 0, real, 4},
      {"stale zeros, a 200 whose headers hold a 206 status line that fits them", zeros, "/~innerstatus/a.bin", 0,
       real, 2},
      {"none, cut once, wget's retry met by a 200 with the range's length", std::nullopt,
       "/~badrange/~cutonce=300/a.bin", 0, real, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    const std::string file = c.path.substr(c.path.rfind('/') + 1);
    if (c.temp) WriteFile(Pf("ISO/" + file + ".temp"), *c.temp);
    const int before = Requests(file);
    const std::string link = Url(c.path);
    RecordingHost host;
    RunThread(MakeItem("av-9", "Stale", link), host, 0, [&](TDownload::Settings& s) {
      s.checked_size = c.checked;
      s.checked_link = link;
    });
    EXPECT_EQ(Requests(file) - before, c.requests);
    EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
    ASSERT_FALSE(host.reports.empty());
    if (c.got) {
      EXPECT_EQ(host.Count("ended"), 1);
      EXPECT_EQ(ReadFile(Pf("ISO/" + file)), *c.got);
      EXPECT_EQ(host.reports.back(), file + " added to Stale!");
    } else {
      EXPECT_EQ(host.Count("ended"), 0);
      EXPECT_EQ(host.Count("listremove"), 1);
      EXPECT_FALSE(Exists(Pf("ISO/" + file)));
      EXPECT_EQ(host.reports.back().rfind("Download of " + file + " terminate with error!: ", 0), 0u)
          << host.reports.back();
    }
  }
}

// A body without a length counts only when something confirms it, chunked
// or not: wget ends a chunked body broken by a chunk-size line that is no
// number, or framed as chunks it never was, as "saved" just as a whole one,
// so only the link check's length for the link or the image's own test can.
// A body in an encoding nobody asked for (wget asks for identity) is not the
// file, whatever its length, and what it left goes; a gzip archive named as
// gzip is in its own form.
TEST_F(DownloadEngineTest, AChunkedOrEncodedBodyIsRecordedOnlyWhenConfirmed) {
  std::string real;
  for (int i = 0; i < 1000; ++i) real += static_cast<char>('a' + i % 26);
  WriteFile(Pf("srv/a.bin"), real);
  // Its first line reads as the size of a chunk longer than all the rest:
  // wget keeps the rest and ends as "saved" when the connection closes.
  WriteFile(Pf("srv/lines.bin"), "cafe\n" + real);
  WriteFile(Pf("gz/a.bin"), real);
  ASSERT_EQ(RunProcess("gzip", {"-n", Pf("gz/a.bin")}).exit_code, 0);
  fs::copy_file(Pf("gz/a.bin.gz"), Pf("srv/a.bin.gz"));
  MakeIso(Pf("srv/whole.iso"));
  Serve();
  struct Case {
    const char* name;
    std::optional<std::string> temp;  // the .temp before the download
    std::string path;                 // the link's path
    int64_t checked;                  // the link check's length (0: none)
    const char* why;                  // a part of the failure's report line (nullptr: recorded)
  };
  const char* unconfirmed = "the server gave no length and sent the file in chunks";
  const char* gzipped = "the server sent the file encoded (Content-Encoding: gzip), which was not asked for";
  const Case cases[] = {
      {"a chunked body broken by a chunk-size line that is no number", std::nullopt, "/~badchunk=512/a.bin", 0,
       unconfirmed},
      {"chunks named over a plain body", std::nullopt, "/~plainchunked/lines.bin", 0, unconfirmed},
      {"a whole chunked body that nothing confirms", std::nullopt, "/~chunked/a.bin", 0, unconfirmed},
      {"a whole chunked body, the link check's length confirms it", std::nullopt, "/~chunked/a.bin", 1000, nullptr},
      {"a whole chunked image, its own test confirms it", std::nullopt, "/~chunked/whole.iso", 0, nullptr},
      {"a gzip body", std::nullopt, "/~gzip/a.bin", 0, gzipped},
      {"a gzip body of an image, which 7z would test as gzip", std::nullopt, "/~gzip/whole.iso", 0, gzipped},
      {"stale zeros, a gzip body", std::string(400, '\0'), "/~gzip/a.bin", 0, gzipped},
      {"a plain file named gzip", std::nullopt, "/~encoding=gzip/a.bin", 0, gzipped},
      {"a gzip archive named as gzip", std::nullopt, "/~encoding=gzip/a.bin.gz", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    const std::string file = c.path.substr(c.path.rfind('/') + 1);
    if (c.temp) WriteFile(Pf("ISO/" + file + ".temp"), *c.temp);
    const int before = Requests(c.path);
    const std::string link = Url(c.path);
    RecordingHost host;
    RunThread(MakeItem("av-16", "Framed", link), host, 0, [&](TDownload::Settings& s) {
      s.checked_size = c.checked;
      s.checked_link = link;
    });
    EXPECT_EQ(Requests(c.path) - before, 1);  // never started over
    EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
    ASSERT_FALSE(host.reports.empty());
    if (!c.why) {
      EXPECT_EQ(host.Count("ended"), 1);
      EXPECT_EQ(ReadFile(Pf("ISO/" + file)), ReadFile(Pf("srv/" + file)));
      EXPECT_EQ(host.reports.back(), file + " added to Framed!");
      continue;
    }
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    EXPECT_FALSE(Exists(Pf("ISO/" + file)));
    EXPECT_EQ(host.reports.back().rfind("Download of " + file + " terminate with error!: ", 0), 0u)
        << host.reports.back();
    EXPECT_NE(host.reports.back().find(c.why), std::string::npos) << host.reports.back();
  }
}

// What an https link names is fetched over https only: a redirect from it to
// plain http is not followed (the plain server sees no request) and the user
// is told why. Other redirects, relative ones too, are followed.
TEST_F(DownloadEngineTest, SecureLinkNeverRedirectsToPlainHttp) {
  RunProcess("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", Pf("tls.key"), "-out", Pf("tls.crt"), "-days", "2", "-subj", "/CN=127.0.0.1",
                         "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(Exists(Pf("tls.crt")));
  MakeIso(Pf("srv/r.iso"));
  Serve();
  HttpFixture secure(Pf("srv"), Pf("secure.log"), {"--tls", Pf("tls.crt"), Pf("tls.key")});
  auto to = [](const HttpFixture& from, const std::string& where) {
    std::string escaped;
    for (char c : where) escaped += c == '/' ? "%2F" : c == ':' ? "%3A" : std::string(1, c);
    return from.Url("/~location=" + escaped + "/r.iso");
  };
  struct Case {
    const char* name;
    std::string link;
    bool followed;
  };
  const Case cases[] = {
      {"https to http", to(secure, Url("/r.iso")), false},
      {"https to https", to(secure, secure.Url("/r.iso")), true},
      {"https to a relative address", secure.Url("/~redirect/r.iso"), true},
      {"http to https", to(*server_, secure.Url("/r.iso")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    const int plain_before = Requests("\"/r.iso\"");
    RecordingHost host;
    RunThread(MakeItem("av-10", "Moved", c.link), host, 0,
              [&](TDownload::Settings& s) { s.limits.ca_file = Pf("tls.crt"); });
    EXPECT_EQ(host.Count("ended"), c.followed ? 1 : 0);
    EXPECT_EQ(Exists(Pf("ISO/r.iso")), c.followed);
    if (c.followed) continue;
    EXPECT_EQ(Requests("\"/r.iso\""), plain_before);
    EXPECT_EQ(host.Count("listremove"), 1);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_NE(host.reports.back().find("redirects to the plain address " + Url("/r.iso")), std::string::npos)
        << host.reports.back();
  }
}

// A redirect is followed to the address the server named, byte for byte:
// what an address may not hold raw goes percent-encoded (never wget's
// escaped display of it). A Location holding control bytes is refused with
// the reason, and neither it nor any other refused or failed redirect leaves
// an empty .temp of this download's making; a .temp of the user's stays.
TEST_F(DownloadEngineTest, ARedirectGoesWhereTheServerSaid) {
  const std::string body = "the file the server named\n";
  WriteFile(Pf("srv/ok/caf\xC3\xA9.bin"), body);
  WriteFile(Pf("srv/ok/a b\\c.bin"), body);
  Serve();
  auto moved = [&](const std::string& where) {
    std::string escaped;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : where) {
      if (std::isalnum(c) || c == '.' || c == '-') {
        escaped += static_cast<char>(c);
      } else {
        escaped += '%';
        escaped += kHex[c >> 4];
        escaped += kHex[c & 15];
      }
    }
    return Url("/~location=" + escaped + "/x.bin");
  };
  struct Case {
    const char* name;
    std::string link;
    std::string requested;  // the request the redirect makes ("": none is made)
    std::string why;        // a part of the refusal's report line
    bool users_temp;        // an empty x.bin.temp of the user's is there before
  };
  const Case cases[] = {
      {"bytes above 127", moved("/ok/caf\xC3\xA9.bin"), "\"/ok/caf%C3%A9.bin\"", "", false},
      {"a blank and a backslash, absolute", moved(Url("/ok/a b\\c.bin")), "\"/ok/a%20b%5Cc.bin\"", "", false},
      {"an escape sequence", moved("/ok/\x1B[2J.bin"), "", "/ok/\\x1B[2J.bin, which holds control characters", false},
      {"a tab and a delete", moved("/ok/a\tb\x7F.bin"), "", "/ok/a\\tb\\x7F.bin, which holds control characters",
       false},
      {"an escape sequence, the user's .temp there", moved("/ok/\x1B[2J.bin"), "", "which holds control characters",
       true},
      {"to a file", moved("file:///x.bin"), "", "which is no web address", false},
      {"to a missing file", moved("/ok/missing.bin"), "\"/ok/missing.bin\"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    if (c.users_temp) WriteFile(Pf("ISO/x.bin.temp"), "");
    const int before = c.requested.empty() ? 0 : Requests(c.requested);
    const size_t lines_before = server_->LogLines().size();
    RecordingHost host;
    RunThread(MakeItem("av-11", "Moved", c.link), host);
    ASSERT_FALSE(host.reports.empty());
    const bool followed = !c.requested.empty();
    if (followed) {
      EXPECT_EQ(Requests(c.requested) - before, 1);
    }
    EXPECT_EQ(server_->LogLines().size() - lines_before, followed ? 2u : 1u);
    const bool recorded = followed && c.requested.find("missing") == std::string::npos;
    EXPECT_EQ(host.Count("ended"), recorded ? 1 : 0);
    if (recorded) {
      EXPECT_EQ(ReadFile(Pf("ISO/x.bin")), body);
      EXPECT_EQ(host.reports.back(), "x.bin added to Moved!");
    } else {
      EXPECT_FALSE(Exists(Pf("ISO/x.bin")));
      EXPECT_EQ(host.Count("listremove"), 1);
      EXPECT_NE(host.reports.back().find(c.why), std::string::npos) << host.reports.back();
    }
    EXPECT_EQ(Exists(Pf("ISO/x.bin.temp")), c.users_temp);
  }
}

// A downloaded archive's image whose member name holds a line feed (or any
// control byte, a C1 control such as NEL or CSI, a line separator) never
// becomes a file of the folder: the archive is not unpacked, the reason is
// reported, and nothing is recorded.
TEST_F(DownloadEngineTest, ArchiveImageNamedWithAControlByteIsRefused) {
  MakeIso(Pf("srv/inner.iso"));
  for (const std::string& member : {std::string("two\nlines.iso"), std::string("bell\x07.img"),
                                    std::string("nel\xC2\x85line.iso"), std::string("csi\xC2\x9B" "2J.iso"),
                                    std::string("sep\xE2\x80\xA8line.iso")}) {
    SCOPED_TRACE(member);
    fs::remove_all(Pf("zipsrc"));
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("zipsrc"));
    fs::create_directories(Pf("ISO"));
    fs::copy_file(Pf("srv/inner.iso"), Pf("zipsrc/") + member);
    fs::remove(Pf("srv/pack.zip"));
    Zip(Pf("zipsrc"), member, Pf("srv/pack.zip"));
    if (!server_) Serve();
    RecordingHost host;
    RunThread(MakeItem("av-12", "Packed", Url("/pack.zip")), host);
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_NE(host.reports.back().find("unsafe member name: " + EscapeControls(member)), std::string::npos)
        << host.reports.back();
    EXPECT_EQ(ReadFile(Pf("ISO/pack.zip")), ReadFile(Pf("srv/pack.zip")));
    for (const auto& e : fs::directory_iterator(Pf("ISO")))
      EXPECT_EQ(e.path().filename().string(), "pack.zip");
  }
}

// A failed download says why: wget's own error line, in the report and in
// the daily log, as a value of its own.
TEST_F(DownloadEngineTest, AFailedDownloadSaysWhy) {
  Serve();
  struct Case {
    std::string link;
    std::string why;
  };
  const Case cases[] = {
      {Url("/missing.iso"), "ERROR 404: Not Found."},
      {Url("/~status=403/x.iso"), "ERROR 403: Forbidden."},
      {"http://127.0.0.1:1/x.iso", "Connecting to 127.0.0.1:1... failed: Connection refused."},
      // wget retries a 504 and gives up without a word of why.
      {Url("/~status=504/x.iso"), "the server answered \"HTTP/1.1 504 Gateway Timeout\". Giving up."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RecordingHost host;
    RunThread(MakeItem("av-13", "Gone", c.link), host, 0, [](TDownload::Settings& s) { s.limits.wait_retry_s = 1; });
    EXPECT_EQ(host.Count("ended"), 0);
    ASSERT_FALSE(host.reports.empty());
    const std::string file = c.link.substr(c.link.rfind('/') + 1);
    EXPECT_EQ(host.reports.back(), "Download of " + file + " terminate with error!: " + c.why);
    EXPECT_NE(TodaysLog().find("Download of " + file + " terminate with error! " + c.why), std::string::npos);
  }
}

// An item's own link whose file name holds a line break or another control
// byte is refused with the reason, as a redirect there is: no request is
// made and no file of that name appears.
TEST_F(DownloadEngineTest, LinkNamingAFileWithControlBytesIsRefused) {
  const std::string raw[] = {"a\nb.bin", "a\rb.bin", "a\x1B[2Jb.bin", "a\vb.bin", "a\fb.bin"};
  for (const std::string& name : raw) WriteFile(Pf("srv/") + name, "a file of an odd name\n");
  Serve();
  for (const std::string& name : raw) {
    SCOPED_TRACE(EscapeControls(name));
    fs::remove_all(Pf("ISO"));
    const size_t requests_before = server_->LogLines().size();
    RecordingHost host;
    RunThread(MakeItem("av-14", "Odd", Url("/" + name)), host);
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    EXPECT_EQ(server_->LogLines().size(), requests_before);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_NE(host.reports.back().find("holds control characters and is not downloaded"), std::string::npos)
        << host.reports.back();
    if (fs::exists(Pf("ISO")))
      for (const auto& e : fs::directory_iterator(Pf("ISO"))) ADD_FAILURE() << e.path();
  }
}

// The older-images list holds one path a line: a path that would break its
// line is never written into it.
TEST_F(DownloadEngineTest, OlderImagesListTakesOnlyPrintablePaths) {
  AppendOlderFile(Pf("ISO/a.iso.old"));
  AppendOlderFile(Pf("ISO/b\n") + Pf("ISO/c.iso.old"));
  AppendOlderFile(Pf("ISO/d\r.iso.old"));
  AppendOlderFile(Pf("ISO/e\xC2\x85.iso.old"));
  EXPECT_EQ(ReadFile(Pf("CFG/older")), Pf("ISO/a.iso.old") + "\n");
}

// A password a server hands out in a redirect is never followed, logged,
// shown or stored; the download fails and says why without it.
TEST_F(DownloadEngineTest, RedirectNamingAPasswordIsRefusedWithoutShowingIt) {
  MakeIso(Pf("srv/r.iso"));
  Serve();
  const std::string where = "http://user:s3cr3t-pw@127.0.0.1:" + std::to_string(server_->Port()) + "/r.iso";
  // Every byte percent-encoded: the item's own link never holds the password as text.
  std::string escaped;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : where) escaped += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  const SoftwarePtr item = MakeItem("av-15", "Moved", Url("/~location=" + escaped + "/r.iso"));
  RecordingHost host;
  RunThread(item, host);
  EXPECT_EQ(host.Count("ended"), 0);
  EXPECT_FALSE(Exists(Pf("ISO/r.iso")));
  EXPECT_EQ(Requests("\"/r.iso\""), 0);
  ASSERT_FALSE(host.reports.empty());
  EXPECT_NE(host.reports.back().find("names a user and password"), std::string::npos) << host.reports.back();
  for (const std::string& r : host.reports) EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
  EXPECT_EQ(TodaysLog().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(item->GetLinkDownload().find("s3cr3t"), std::string::npos);
}

// Lengths that disagree mean the file is not whole: a 200 whose
// Content-Length is short of the length the link check measured, and a 206
// whose Content-Length is not the span of its own Content-Range (its body
// began early: wget writes it shifted, at the right total length), are
// never recorded, whatever .temp lay there before; the reason names both
// lengths.
TEST_F(DownloadEngineTest, LengthsThatDisagreeAreNeverRecorded) {
  const std::string real = PatternBytes(20000, 7);
  WriteFile(Pf("srv/a.bin"), real);
  MakeIso(Pf("srv/a.iso"));
  Serve();
  struct Temp {
    const char* what;
    std::function<std::optional<std::string>(const std::string& file)> bytes;
  };
  const Temp temps[] = {
      {"no .temp", [](const std::string&) { return std::nullopt; }},
      // Longer than the few KiB a resume asks for again (a shorter one is
      // downloaded again whole, with no range).
      {"the true start", [](const std::string& f) { return f.substr(0, 6000); }},
      {"stale zeros", [](const std::string&) { return std::string(6000, '\0'); }},
      {"half the file", [](const std::string& f) { return f.substr(0, f.size() / 2); }},
      {"the whole file", [](const std::string& f) { return f; }},
      {"longer than the file", [](const std::string& f) { return f + std::string(3000, 'x'); }},
  };
  struct Answer {
    const char* what;
    std::string segment;  // the path's option segment
    std::string reason;   // what the reason must name ("" recorded whole: no 206 came)
  };
  for (const std::string file : {"a.bin", "a.iso"}) {
    const std::string whole = ReadFile(Pf("srv/" + file));
    const std::string size = std::to_string(whole.size());
    const Answer answers[] = {
        {"a 200 5000 bytes short, the link check's length known", "/~short=5000",
         "gives the file as " + std::to_string(whole.size() - 5000) + " bytes, the link check measured " + size},
        {"a 206 whose body began 1000 bytes early", "/~early=1000", "which holds "},
    };
    for (const Answer& a : answers) {
      for (const Temp& t : temps) {
        SCOPED_TRACE(file + ", " + a.what + ", " + t.what);
        fs::remove_all(Pf("ISO"));
        fs::create_directories(Pf("ISO"));
        const std::optional<std::string> before = t.bytes(whole);
        if (before) WriteFile(Pf("ISO/" + file + ".temp"), *before);
        const std::string link = Url(a.segment + "/" + file);
        RecordingHost host;
        RunThread(MakeItem("av-9", "Lengths", link), host, 0, [&](TDownload::Settings& s) {
          s.checked_size = static_cast<int64_t>(whole.size());
          s.checked_link = link;
        });
        ASSERT_FALSE(host.reports.empty());
        // With no bytes to continue, or none that fit, no range is asked:
        // the whole file comes as a 200, which may be recorded.
        const bool ranged = a.segment != "/~early=1000" ||
                            (before && !before->empty() && before->size() < whole.size());
        if (!ranged) {
          if (host.Count("ended") == 1) {
            EXPECT_EQ(ReadFile(Pf("ISO/" + file)), whole);
          }
          continue;
        }
        if (host.Count("ended") == 1) {
          // The bytes asked for again before the partial file's end told the
          // change first: the download started over and took the file whole.
          bool started_over = false;
          for (const std::string& r : host.reports)
            started_over = started_over || r.find("it starts over") != std::string::npos;
          EXPECT_TRUE(started_over) << host.reports.back();
          EXPECT_EQ(ReadFile(Pf("ISO/" + file)), whole);
          continue;
        }
        EXPECT_EQ(host.Count("ended"), 0) << host.reports.back();
        EXPECT_FALSE(Exists(Pf("ISO/" + file)));
        EXPECT_EQ(host.reports.back().rfind("Download of " + file + " terminate with error!: ", 0), 0u)
            << host.reports.back();
        EXPECT_NE(host.reports.back().find(a.reason), std::string::npos) << host.reports.back();
        EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
      }
    }
  }
}

// An answer of no bytes, or a web page, is never recorded as the image, even
// where no length from the link check could tell: the download fails with
// that reason and leaves no file. A web page is told by its bytes, not by its
// label: a body that begins as an HTML document is one whatever its label,
// and so is text alone labelled text/html; an image a mirror labels
// text/html is the image.
TEST_F(DownloadEngineTest, AnEmptyAnswerOrAWebPageIsNotAnImage) {
  WriteFile(Pf("srv/empty.bin"), "");
  WriteFile(Pf("srv/page.bin"), "<html><body>Please sign in</body></html>\n");
  WriteFile(Pf("srv/typed.bin"), "\xEF\xBB\xBF\n <!DOCTYPE html>\n<title>Moved</title>\n");
  WriteFile(Pf("srv/denied.bin"), "Access denied\n");
  const std::string binary = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0') + PatternBytes(30000, 5);
  WriteFile(Pf("srv/firmware.bin"), binary);
  MakeIso(Pf("srv/image.iso"));
  Serve();
  const std::string page = "the server sent a web page, not an image";
  const struct {
    const char* what;
    std::string path, why;  // why: "" recorded
  } cases[] = {
      {"Content-Length 0", "/empty.bin", "the server sent no bytes"},
      {"text/html", "/~type=text%2Fhtml/page.bin", page},
      {"text/html with a charset, and ranges ignored", "/~norange/~type=Text%2FHTML%3B%20charset%3Dutf-8/page.bin",
       page},
      {"an HTML document labelled as any file", "/typed.bin", page},
      {"text alone labelled text/html", "/~type=text%2Fhtml/denied.bin", page},
      {"a file labelled text/html", "/~type=text%2Fhtml/firmware.bin", ""},
      {"an image labelled text/html", "/~type=text%2Fhtml%3B%20charset%3Dutf-8/image.iso", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Pf("ISO"));
    fs::create_directories(Pf("ISO"));
    const std::string file = c.path.substr(c.path.rfind('/') + 1);
    RecordingHost host;
    RunThread(MakeItem("av-20", "Page", Url(c.path)), host);
    EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
    ASSERT_FALSE(host.reports.empty());
    if (c.why.empty()) {
      EXPECT_EQ(host.Count("ended"), 1) << host.reports.back();
      EXPECT_EQ(ReadFile(Pf("ISO/" + file)), ReadFile(Pf("srv/" + file)));
      continue;
    }
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    EXPECT_FALSE(Exists(Pf("ISO/" + file)));
    EXPECT_EQ(host.reports.back().rfind("Download of " + file + " terminate with error!: ", 0), 0u)
        << host.reports.back();
    EXPECT_NE(host.reports.back().find(c.why), std::string::npos) << host.reports.back();
  }
}

}  // namespace
}  // namespace velno::test
