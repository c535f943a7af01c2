// The download queue with real wget against the loopback server: slots and
// their throttle, PAUSE and START continuing the .temp files, the first
// batch, stop buttons and the slot count.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sched.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "catalogue/list_files.h"
#include "core/cipherfile.h"
#include "core/confinement.h"
#include "core/program_folder_check.h"
#include "download_harness.h"
#include "downloads/download_service.h"
#include "downloads/queue.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class QueueRunTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    view_ = std::make_unique<RecordingView>(loop_);
    queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
  }
  void TearDown() override {
    SetProgramFolderProblem(std::nullopt);
    // An archiver held by HoldTheArchiver goes on, whatever the case found.
    fs::remove(Pf("hold"));
    if (held_archiver_) confinement::SetAbiForTest(-1);
    if (queue_) queue_->CloseAll(20000);
    queue_.reset();
    DownloadTestBase::TearDown();
  }
  // The archiver (the program folder's 7z) waits while the file "hold" is
  // there, after it made the file "held": the image test lasts until the
  // test lets it go. The stand-in tells the test it runs by a file in the
  // test's folder, which a tool of a root job may not write where the
  // kernel confines it: these cases run the tools unconfined.
  void HoldTheArchiver() {
    WriteScript(Pf("7z"), "touch '" + Pf("held") + "'\nwhile [ -e '" + Pf("hold") +
                              "' ]; do sleep 0.05; done\nexec /usr/lib/p7zip/7z \"$@\"\n");
    confinement::SetAbiForTest(0);
    held_archiver_ = true;
  }
  bool held_archiver_ = false;
  // An item of the Antivirus list (or another) queued as the link check
  // would: with the length it measured (by default the served file's; the
  // queue takes a length up to 1 MB for a failed check, so a smaller file,
  // or none, is queued as of unknown length).
  SoftwarePtr Queue(const std::string& id, const std::string& link, int64_t size = -1,
                    CatalogueService::List list = CatalogueService::List::AV,
                    const std::string& catalogue_file = "ZAM_AVR.xml") {
    SoftwarePtr item = MakeItem(id, "Item " + id, link, catalogue_file);
    if (size < 0) {
      std::string rest = link.substr(link.find('/', link.find("//") + 2) + 1);
      while (rest.rfind('~', 0) == 0) rest = rest.substr(rest.find('/') + 1);
      std::error_code ec;
      const auto served = fs::file_size(Pf("srv/" + rest), ec);
      size = ec || served <= 1048576 ? 0 : static_cast<int64_t>(served);
    }
    catalogue_.Of(list).push_back(item);
    queue_->AddToDownloadList(size, item, false);
    return item;
  }
  bool RunEnded() {
    return !queue_->Run().active && std::all_of(queue_->Threads().begin(), queue_->Threads().end(),
                                                [](const auto& t) { return !t->Running(); });
  }
  // Runs the GUI loop until the run has ended; returns the most wget processes seen at once.
  int RunToEnd(int timeout_ms = 90000) {
    int most = 0;
    const bool ended = loop_.RunUntil(
        [&] {
          most = std::max(most, CountWget(Pf("ISO")));
          return RunEnded() && queue_->Run().done > 0;
        },
        timeout_ms);
    EXPECT_TRUE(ended) << "the run did not end";
    return most;
  }
  // Whether the file holds exactly the bytes of want (no dump of either when not).
  static ::testing::AssertionResult Holds(const std::string& file, const std::string& want) {
    const std::string got = ReadFile(file);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file << " holds " << got.size() << " bytes starting \""
                                         << got.substr(0, 8) << "\", not the " << want.size() << " expected";
  }
  // The Range headers the server got for a path.
  std::vector<std::string> Ranges(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : server_->LogLines()) {
      if (l.find("\"path\": \"" + path) == std::string::npos) continue;
      size_t r = l.find("[\"Range\", \"");
      if (r != std::string::npos) out.push_back(l.substr(r + 11, l.find('"', r + 11) - (r + 11)));
    }
    return out;
  }

  ScriptedUi ui_;
  ListCatalogue catalogue_;
  SetConnectivity online_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<DownloadQueue> queue_;
};

// The length a link check measured goes with the queued item: a body cut
// without a length is then no success, a whole one is.
TEST_F(QueueRunTest, TheLinkChecksLengthHoldsTheDownloadToIt) {
  WriteFile(Pf("srv/setup.exe"), std::string(2000000, 's'));
  WriteFile(Pf("srv/tool.bin"), std::string(2000000, 't'));
  Serve();
  SoftwarePtr cut = Queue("sof-1", Url("/~nolen/~cut=500000/setup.exe"));
  SoftwarePtr whole = Queue("sof-2", Url("/~nolen/tool.bin"));
  queue_->StartPauseClick();
  RunToEnd();
  EXPECT_EQ(cut->GetIsoFile(), "");
  EXPECT_TRUE(Exists(Pf("ISO/setup.exe.temp")));
  EXPECT_FALSE(Exists(Pf("ISO/setup.exe")));
  EXPECT_EQ(whole->GetIsoFile(), "tool.bin");
}

TEST_F(QueueRunTest, SevenItemsInTwoSlotsAllArriveAndTheQueueFileEmpties) {
  for (int i = 1; i <= 7; ++i) MakeIso(Pf("srv/img" + std::to_string(i) + ".iso"), 200000 + i);
  Serve({"--rate", "400000"});
  for (int i = 1; i <= 7; ++i) Queue("av-" + std::to_string(i), Url("/img" + std::to_string(i) + ".iso"));
  EXPECT_EQ(ReadListFile(Pf("CFG/d_list.xml")).size(), 7u);
  EXPECT_EQ(view_->panels[3], "0/7");
  view_->numdl = 2;
  queue_->StartPauseClick();
  const int most = RunToEnd();
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
  for (int i = 1; i <= 7; ++i) {
    const std::string f = "img" + std::to_string(i) + ".iso";
    EXPECT_EQ(ReadFile(Pf("ISO/" + f)), ReadFile(Pf("srv/" + f))) << f;
    EXPECT_EQ(catalogue_.Of(CatalogueService::List::AV)[static_cast<size_t>(i - 1)]->GetIsoFile(), f);
  }
  EXPECT_TRUE(ReadListFile(Pf("CFG/d_list.xml")).empty());
  EXPECT_TRUE(queue_->Rows().empty());
  EXPECT_EQ(view_->panels[3], "7/7");
  EXPECT_EQ(view_->panels[0], " Ready");
  EXPECT_FALSE(queue_->State().start_enabled);
  EXPECT_EQ(queue_->State().start_caption, "START");
  // Recorded in the image store as well.
  EXPECT_NE(ReadCipheredFileWithKey(Pf("CFG/iso_loaded.xml"), DataKey).find("img7.iso"), std::string::npos);
}

TEST_F(QueueRunTest, PauseRequeuesInStartOrderAndStartContinuesTheTempFiles) {
  MakeIso(Pf("srv/a.iso"), 1500000);
  MakeIso(Pf("srv/b.iso"), 1500000);
  Serve({"--rate", "300000"});
  SoftwarePtr a = Queue("av-a", Url("/a.iso"));
  // A useful-software item goes back to the queue like any other.
  SoftwarePtr b = Queue("sof-b", Url("/b.iso"), -1, CatalogueService::List::SOF, "ZAM_SOF.xml");
  SoftwarePtr c = Queue("av-c", Url("/a.iso"));
  view_->numdl = 2;
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return fs::exists(Pf("ISO/a.iso.temp")) && fs::exists(Pf("ISO/b.iso.temp")) &&
                   fs::file_size(Pf("ISO/a.iso.temp")) > 100000 && fs::file_size(Pf("ISO/b.iso.temp")) > 100000; },
      30000));
  EXPECT_EQ(queue_->Rows().size(), 1u);
  queue_->StartPauseClick();  // PAUSE
  EXPECT_FALSE(queue_->Run().active);
  ASSERT_EQ(queue_->Rows().size(), 3u);
  EXPECT_EQ(queue_->Rows()[0].item, a);
  EXPECT_EQ(queue_->Rows()[1].item, b);
  EXPECT_EQ(queue_->Rows()[2].item, c);
  EXPECT_TRUE(queue_->State().start_enabled);
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0; }, 20000));
  EXPECT_TRUE(fs::exists(Pf("ISO/a.iso.temp")));
  EXPECT_EQ(ReadListFile(Pf("CFG/d_list.xml")).size(), 3u);  // their entries never went
  queue_->StartPauseClick();  // START again
  RunToEnd();
  EXPECT_EQ(ReadFile(Pf("ISO/a.iso")), ReadFile(Pf("srv/a.iso")));
  EXPECT_EQ(ReadFile(Pf("ISO/b.iso")), ReadFile(Pf("srv/b.iso")));
  EXPECT_EQ(b->GetIsoFile(), "b.iso");
  // The second requests continued where the first had stopped.
  for (const char* path : {"/a.iso", "/b.iso"}) {
    const auto ranges = Ranges(path);
    ASSERT_FALSE(ranges.empty()) << path;
    EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u) << ranges[0];
    EXPECT_NE(ranges[0], "bytes=0-");
  }
}

TEST_F(QueueRunTest, FirstBatchFinishesWhenItsFirstSlotsEndBeforeARowRefresh) {
  MakeIso(Pf("srv/fast.iso"), 1000);
  MakeIso(Pf("srv/third.iso"), 200000);
  Serve();
  Queue("av-1", Url("/missing.iso"));
  Queue("av-2", Url("/fast.iso"));
  Queue("av-3", Url("/third.iso"));
  view_->numdl = 3;
  queue_->StartPauseClick();
  RunToEnd(60000);
  EXPECT_EQ(ReadFile(Pf("ISO/third.iso")), ReadFile(Pf("srv/third.iso")));
  EXPECT_EQ(ReadFile(Pf("ISO/fast.iso")), ReadFile(Pf("srv/fast.iso")));
  EXPECT_EQ(view_->panels[3], "3/3");
  EXPECT_TRUE(ReadListFile(Pf("CFG/d_list.xml")).empty());  // the 404 left the queue file as well
}

TEST_F(QueueRunTest, StopButtonAndSlotCount) {
  for (const char* f : {"s0.iso", "s1.iso", "s2.iso", "s3.iso"}) MakeIso(Pf(std::string("srv/") + f), 1500000);
  Serve({"--rate", "250000"});
  WriteFile(Pf("CFG/VELNO.ini"), ReadFile(Pf("CFG/VELNO.ini")));
  SoftwarePtr i0 = Queue("av-0", Url("/s0.iso"));
  SoftwarePtr i1 = Queue("av-1", Url("/s1.iso"));
  SoftwarePtr i2 = Queue("av-2", Url("/s2.iso"));
  SoftwarePtr i3 = Queue("av-3", Url("/s3.iso"));
  view_->numdl = 3;
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 3; }, 30000));
  // The stop button of slot 1: its item goes to the end of the queue, and no
  // next download starts in slot 1.
  queue_->StopSlotClick(1);
  ASSERT_EQ(queue_->Rows().size(), 2u);
  EXPECT_EQ(queue_->Rows()[0].item, i3);
  EXPECT_EQ(queue_->Rows()[1].item, i1);
  EXPECT_FALSE(queue_->State().stop_enabled[1]);
  EXPECT_TRUE(queue_->Run().active);
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 2; }, 20000));
  // A stopped slot is busy until its thread has ended.
  EXPECT_TRUE(loop_.RunUntil([&] { return queue_->BusyCount() == 2; }, 20000)) << queue_->BusyCount();
  // Fewer slots: the highest busy slot (2) stops and its item is queued again.
  view_->numdl = 1;
  queue_->NumDLChange(1);
  EXPECT_EQ(ReadSettingInteger("Download", "numDL", 0), 1);
  EXPECT_TRUE(loop_.RunUntil([&] { return queue_->BusyCount() == 1; }, 20000)) << queue_->BusyCount();
  ASSERT_EQ(queue_->Rows().size(), 3u);
  EXPECT_EQ(queue_->Rows()[2].item, i2);
  // More slots: the lowest free slot takes the first row.
  view_->numdl = 2;
  queue_->NumDLChange(2);
  EXPECT_EQ(queue_->BusyCount(), 2);
  EXPECT_EQ(queue_->Rows().size(), 2u);
  int slot_of_i3 = -1;
  for (const auto& t : queue_->Threads())
    if (t->Running() && t->Item() == i3) slot_of_i3 = t->Slot();
  EXPECT_EQ(slot_of_i3, 1);
  // CLEAR mid-run empties everything and leaves no wget.
  queue_->ClearClick();
  EXPECT_TRUE(queue_->Rows().empty());
  EXPECT_FALSE(fs::exists(Pf("CFG/d_list.xml")));
  EXPECT_EQ(view_->panels[3], "0");
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0; }, 20000));
  (void)i0;
}

// A language switch reloads the queue from its file, which still holds the
// entry of the item being downloaded: that item is not queued again. After a
// good image, and after a corrupted one whose restart the user declines, the
// image is fetched once and the queue ends empty.
TEST_F(QueueRunTest, ReloadingTheQueueMidDownloadQueuesNothingTwice) {
  MakeIso(Pf("srv/good.iso"), 600000);
  WriteFile(Pf("srv/bad.iso"), std::string(600000, 'r'));
  Serve({"--rate", "300000"});
  struct Case {
    const char* file;
    bool good;
  };
  for (const Case& c : {Case{"good.iso", true}, Case{"bad.iso", false}}) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string("/") + c.file;
    SoftwarePtr item = Queue(std::string("av-") + c.file, Url(path));
    view_->numdl = 1;
    ui_.answers = {MsgAnswer::No};  // "Restart the download?"
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 1; }, 30000));
    EXPECT_TRUE(queue_->Rows().empty());
    // What the reload of the lists does after the language changed.
    queue_->ResetCounters();
    queue_->LoadDownloadList(DownloadQueue::QueueFile());
    EXPECT_TRUE(queue_->Rows().empty());
    EXPECT_EQ(view_->panels[3], "0/0");
    RunToEnd();
    int requests = 0;
    for (const auto& l : server_->LogLines()) requests += l.find("\"" + path + "\"") != std::string::npos;
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(queue_->Rows().empty());
    EXPECT_TRUE(ReadListFile(Pf("CFG/d_list.xml")).empty());
    EXPECT_EQ(item->GetIsoFile(), c.good ? c.file : "");
    EXPECT_FALSE(queue_->State().start_enabled);
  }
}

// An item is in the queue once, whichever way it comes in. While it is
// queued, and while a slot downloads it, a click and a double click (each
// with its link check), the end of a link check and both list loaders leave
// it queued once or not at all, and the queue file names it once. With it
// downloading and a second slot free, an item added next starts there, never
// a copy of the one that runs: its image is fetched once.
TEST_F(QueueRunTest, AnItemJoinsTheQueueOnceWhicheverWayItComesIn) {
  MakeIso(Pf("srv/a.iso"), 1500000);
  MakeIso(Pf("srv/b.iso"), 100000);
  Serve({"--rate", "150000"});
  QueueDownloadService service(*queue_, *view_, loop_, registry_);
  SoftwarePtr a = MakeItem("av-a", "Item av-a", Url("/a.iso"));
  catalogue_.Of(CatalogueService::List::AV).push_back(a);
  const std::string list = Pf("saved.xml");
  WriteDownloadListFile(list, {{a, 2000000}});
  auto checked = [&](bool ask) {
    service.AddDownload(a, ask);
    EXPECT_TRUE(loop_.RunUntil([&] { return registry_.Running("TVerificaLink") == 0; }, 30000));
    loop_.RunPending();
  };
  struct Way {
    const char* name;
    std::function<void()> in;
  };
  const Way ways[] = {
      {"a click", [&] { checked(true); }},
      {"a double click", [&] { checked(false); }},
      {"the end of a link check", [&] { queue_->AddToDownloadList(2000000, a, false); }},
      {"Load download list", [&] { queue_->LoadListFromFile(list); }},
      {"the queue file after a language switch",
       [&] {
         queue_->ResetCounters();
         queue_->LoadDownloadList(DownloadQueue::QueueFile());
       }},
  };
  auto rows_of_a = [&] {
    return std::count_if(queue_->Rows().begin(), queue_->Rows().end(), [&](const QueueRow& r) { return r.item == a; });
  };
  auto entries_of_a = [&] {
    const auto entries = ReadListFile(DownloadQueue::QueueFile());
    return std::count_if(entries.begin(), entries.end(), [](const ListEntry& e) { return e.id == "av-a"; });
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(std::string("queued, ") + w.name);
    queue_->ClearClick();
    queue_->AddToDownloadList(2000000, a, false);
    ASSERT_EQ(rows_of_a(), 1);
    w.in();
    EXPECT_EQ(rows_of_a(), 1);
    EXPECT_EQ(entries_of_a(), 1);
  }
  view_->numdl = 1;
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO/a.iso")) == 1; }, 30000));
  for (const Way& w : ways) {
    SCOPED_TRACE(std::string("downloading, ") + w.name);
    w.in();
    EXPECT_EQ(rows_of_a(), 0);
    EXPECT_EQ(entries_of_a(), 1);  // its entry stays until the download ends
    while (!queue_->Rows().empty()) {
      ui_.answers = {MsgAnswer::Yes};
      queue_->DoubleClickDelete(0);
    }
  }
  ASSERT_TRUE(queue_->Run().active) << "the download of a.iso ended before the ways in were tried";
  // The road of the fault: the list loaded again, then another item added
  // with a second slot free.
  view_->numdl = 2;
  queue_->LoadListFromFile(list);
  SoftwarePtr b = Queue("av-b", Url("/b.iso"));
  int most = 0;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        most = std::max(most, CountWget(Pf("ISO/a.iso")));
        return RunEnded();
      },
      90000));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(ReadFile(Pf("ISO/a.iso")), ReadFile(Pf("srv/a.iso")));
  EXPECT_FALSE(Exists(Pf("ISO/a.iso.old")));
  EXPECT_EQ(a->GetIsoFile(), "a.iso");
  EXPECT_EQ(b->GetIsoFile(), "b.iso");
  EXPECT_TRUE(queue_->Rows().empty());
  EXPECT_TRUE(ReadListFile(DownloadQueue::QueueFile()).empty());
}

// A stop that comes once wget has ended, while the image is tested (7z is
// held there by a wrapper), never gives two records: the download finishes
// and is recorded once, its item is not queued again, no second GET starts,
// nothing moves to an .old file and the counter counts it once.
TEST_F(QueueRunTest, AStopWhileTheImageIsFinishedRecordsItOnce) {
  MakeIso(Pf("srv/a.iso"), 400000);
  Serve();
  HoldTheArchiver();
  struct Case {
    const char* name;
    std::function<void()> stop;
    bool start_again;
  };
  const Case cases[] = {
      {"PAUSE, then START", [&] { queue_->StartPauseClick(); }, true},
      {"the slot's stop, then START", [&] { queue_->StopSlotClick(0); }, true},
      {"the slot's stop alone", [&] { queue_->StopSlotClick(0); }, false},
  };
  int n = 0;
  SoftwarePtr before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image of the case before goes, and its item's record with it: a
    // name another item's record holds would be numbered.
    fs::remove(Pf("ISO/a.iso"));
    if (before) before->SetIsoFile("");
    fs::remove(Pf("held"));
    queue_->ClearClick();
    const int gets_before = Requests("/a.iso");
    SoftwarePtr item = Queue("av-" + std::to_string(++n), Url("/a.iso"));
    WriteFile(Pf("hold"), "");
    view_->numdl = 1;
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil([&] { return Exists(Pf("held")); }, 30000)) << "the image test was not reached";
    c.stop();
    if (c.start_again) queue_->StartPauseClick();
    loop_.RunUntil([] { return false; }, 500);
    fs::remove(Pf("hold"));
    // The finishing download ends (its slot free, its thread ended) whatever
    // the stop did; then what it left is checked, so that a stop that took
    // hold of it says so at once.
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          return queue_->BusyCount() == 0 &&
                 std::all_of(queue_->Threads().begin(), queue_->Threads().end(), [](const auto& t) { return t->Ended(); });
        },
        60000))
        << "the download being finished did not end";
    loop_.RunUntil([] { return false; }, 300);
    EXPECT_EQ(Requests("/a.iso") - gets_before, 1);
    EXPECT_EQ(item->GetIsoFile(), "a.iso");
    EXPECT_EQ(ReadFile(Pf("ISO/a.iso")), ReadFile(Pf("srv/a.iso")));
    EXPECT_FALSE(Exists(Pf("ISO/a.iso.old")));
    EXPECT_FALSE(Exists(Pf("CFG/older")));
    EXPECT_TRUE(ReadListFile(DownloadQueue::QueueFile()).empty());
    EXPECT_EQ(view_->panels[3], "1/1");
    EXPECT_TRUE(view_->Reported("Download of Item av-" + std::to_string(n) + " is being finished: it is not stopped"));
    // Recorded once, the item is queued no more and the run is over: the
    // cases after this one start from an idle queue.
    ASSERT_TRUE(queue_->Rows().empty()) << "the recorded item is queued again";
    ASSERT_FALSE(queue_->Run().active) << "the run goes on after the recorded item";
    before = item;
  }
}

// Two links that end in one name run side by side in two slots, each
// writing a file of its own: the first the link's name, the second its
// numbered form. Each item keeps its own bytes; only a download of the same
// item again moves its image to .old.
TEST_F(QueueRunTest, TwoLinksEndingInOneNameEachKeepTheirOwnFile) {
  fs::create_directories(Pf("srv/one"));
  fs::create_directories(Pf("srv/two"));
  WriteFile(Pf("srv/one/download"), std::string(700000, '1'));
  WriteFile(Pf("srv/two/download"), std::string(600000, '2'));
  Serve({"--rate", "600000"});
  SoftwarePtr one = Queue("sof-1", Url("/one/download"));
  SoftwarePtr two = Queue("sof-2", Url("/two/download"));
  view_->numdl = 2;
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return queue_->Run().active.load(); }, 20000));
  // Both start at once: no slot idles while the other downloads.
  EXPECT_TRUE(queue_->Rows().empty());
  ASSERT_EQ(queue_->Threads().size(), 2u);
  EXPECT_EQ(queue_->Threads()[0]->FileName(), "download");
  EXPECT_EQ(queue_->Threads()[1]->FileName(), "download(1)");
  int most = 0;  // wget writing the one .temp at once
  auto run_to_end = [&] {
    return loop_.RunUntil(
        [&] {
          most = std::max(most, CountWget(Pf("ISO/download.temp")));
          return RunEnded() && queue_->Rows().empty();
        },
        90000);
  };
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(most, 1);
  EXPECT_EQ(one->GetIsoFile(), "download");
  EXPECT_EQ(two->GetIsoFile(), "download(1)");
  EXPECT_TRUE(Holds(one->GetPathIso() + one->GetIsoFile(), ReadFile(Pf("srv/one/download"))));
  EXPECT_TRUE(Holds(two->GetPathIso() + two->GetIsoFile(), ReadFile(Pf("srv/two/download"))));
  EXPECT_FALSE(Exists(Pf("ISO/download.old")));
  EXPECT_FALSE(Exists(Pf("CFG/older")));
  EXPECT_FALSE(view_->Reported("Download of download terminate with error"));
  EXPECT_EQ(view_->panels[3], "2/2");
  EXPECT_TRUE(ReadListFile(DownloadQueue::QueueFile()).empty());

  // The second item again, its server's file changed: its own image moves
  // aside, the first item's stays as it is.
  WriteFile(Pf("srv/two/download"), std::string(650000, 'N'));
  queue_->AddToDownloadList(0, two, false);
  queue_->StartPauseClick();
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(two->GetIsoFile(), "download(1)");
  EXPECT_TRUE(Holds(Pf("ISO/download(1)"), std::string(650000, 'N')));
  EXPECT_TRUE(Holds(Pf("ISO/download(1).old"), std::string(600000, '2')));
  EXPECT_EQ(ReadFile(Pf("CFG/older")), Pf("ISO/download(1).old") + "\n");
  EXPECT_TRUE(Holds(Pf("ISO/download"), ReadFile(Pf("srv/one/download"))));
}

// A paused download keeps the name it began: when another item whose link
// ends in the same name starts first, it writes a numbered file and never
// continues the paused item's .temp.
TEST_F(QueueRunTest, APausedTempIsContinuedOnlyByItsOwnItem) {
  fs::create_directories(Pf("srv/one"));
  fs::create_directories(Pf("srv/two"));
  WriteFile(Pf("srv/one/download"), std::string(1500000, '1'));
  WriteFile(Pf("srv/two/download"), std::string(1500000, '2'));
  Serve({"--rate", "300000"});
  SoftwarePtr one = Queue("sof-1", Url("/one/download"));
  SoftwarePtr two = Queue("sof-2", Url("/two/download"));
  view_->numdl = 2;
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return fs::exists(Pf("ISO/download.temp")) && fs::file_size(Pf("ISO/download.temp")) > 100000; },
      30000));
  queue_->StartPauseClick();  // PAUSE
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0; }, 20000));
  ASSERT_EQ(queue_->Rows().size(), 2u);
  ASSERT_EQ(queue_->Rows()[1].item, two);
  queue_->MoveRowUp(1);  // the second item starts first now
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty(); }, 90000));
  EXPECT_EQ(one->GetIsoFile(), "download");
  EXPECT_EQ(two->GetIsoFile(), "download(1)");
  EXPECT_TRUE(Holds(one->GetPathIso() + one->GetIsoFile(), ReadFile(Pf("srv/one/download"))));
  EXPECT_TRUE(Holds(two->GetPathIso() + two->GetIsoFile(), ReadFile(Pf("srv/two/download"))));
  EXPECT_FALSE(Exists(Pf("ISO/download.old")));
  EXPECT_FALSE(Exists(Pf("CFG/older")));
}

// After a restart each item goes on only with its own partial file. A
// paused download's file name is recorded with its item: the queue loaded
// again from its file gives the row that name, and another item whose link
// ends in the same name, started first, writes a numbered file. A partial
// file of no known owner (an older queue file) in a folder only root can
// change is continued by the item that writes its name, as wget continues
// any: the other item is numbered because that item holds the name.
TEST_F(QueueRunTest, AfterARestartEachItemGoesOnOnlyWithItsOwnPartialFile) {
  for (const char* f : {"one/d.iso", "two/d.iso", "three/e.iso", "four/e.iso"}) {
    fs::create_directories(fs::path(Pf(std::string("srv/") + f)).parent_path());
    MakeIso(Pf(std::string("srv/") + f), 700000);
  }
  Serve();
  auto restart = [&] {
    queue_->CloseAll(20000);
    queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
    queue_->LoadDownloadList(DownloadQueue::QueueFile());
  };
  auto run_to_end = [&] {
    return loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty(); }, 90000);
  };
  {
    SCOPED_TRACE("the owner recorded");
    SoftwarePtr one = Queue("av-1", Url("/~rate=250000/one/d.iso"));
    SoftwarePtr two = Queue("av-2", Url("/two/d.iso"));
    view_->numdl = 1;
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil(
        [&] { return fs::exists(Pf("ISO/d.iso.temp")) && fs::file_size(Pf("ISO/d.iso.temp")) > 100000; }, 30000));
    queue_->StartPauseClick();  // PAUSE
    ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0; }, 20000));
    const auto paused = fs::file_size(Pf("ISO/d.iso.temp"));
    restart();
    ASSERT_EQ(queue_->Rows().size(), 2u);
    EXPECT_EQ(queue_->Rows()[0].file, "d.iso");
    EXPECT_EQ(queue_->Rows()[1].file, "");
    queue_->MoveRowUp(1);  // the other item starts first
    queue_->StartPauseClick();
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(two->GetIsoFile(), "d(1).iso");
    EXPECT_TRUE(Holds(Pf("ISO/d(1).iso"), ReadFile(Pf("srv/two/d.iso"))));
    EXPECT_TRUE(Ranges("/two/d.iso").empty());
    EXPECT_EQ(one->GetIsoFile(), "d.iso");
    EXPECT_TRUE(Holds(Pf("ISO/d.iso"), ReadFile(Pf("srv/one/d.iso"))));
    // The server names no ETag: the range begins a few KiB before the paused
    // length, and those bytes are compared before the rest is kept.
    EXPECT_EQ(Ranges("/~rate=250000/one/d.iso"),
              (std::vector<std::string>{"bytes=" + std::to_string(paused - 4096) + "-"}));
    EXPECT_FALSE(Exists(Pf("ISO/d.iso.old")));
    EXPECT_FALSE(Exists(Pf("CFG/older")));
  }
  {
    SCOPED_TRACE("the owner unknown");
    SoftwarePtr three = MakeItem("av-3", "Item av-3", Url("/three/e.iso"));
    SoftwarePtr four = MakeItem("av-4", "Item av-4", Url("/four/e.iso"));
    catalogue_.Of(CatalogueService::List::AV).push_back(three);
    catalogue_.Of(CatalogueService::List::AV).push_back(four);
    const std::string part = ReadFile(Pf("srv/four/e.iso")).substr(0, 100000);
    WriteFile(Pf("ISO/e.iso.temp"), part);
    ASSERT_EQ(::chmod(Pf("ISO").c_str(), 0755), 0);
    WriteDownloadListFile(DownloadQueue::QueueFile(), {{four, 700000}, {three, 700000}});
    restart();
    ASSERT_EQ(queue_->Rows().size(), 2u);
    EXPECT_EQ(queue_->Rows()[0].file, "");
    view_->numdl = 2;
    queue_->StartPauseClick();
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(four->GetIsoFile(), "e.iso");
    EXPECT_TRUE(Holds(Pf("ISO/e.iso"), ReadFile(Pf("srv/four/e.iso"))));
    EXPECT_EQ(Ranges("/four/e.iso"), (std::vector<std::string>{"bytes=" + std::to_string(100000 - 4096) + "-"}));
    EXPECT_EQ(three->GetIsoFile(), "e(1).iso");
    EXPECT_TRUE(Holds(Pf("ISO/e(1).iso"), ReadFile(Pf("srv/three/e.iso"))));
    EXPECT_TRUE(Ranges("/three/e.iso").empty());
    EXPECT_FALSE(Exists(Pf("ISO/e.iso.temp")));
  }
}

// A failed attempt keeps its partial file for its item, though its queue
// entry goes: another item whose link ends in the same name, queued next,
// writes a numbered file, and the first item queued again goes on with it.
TEST_F(QueueRunTest, AFailedAttemptsPartialFileIsContinuedOnlyByItsOwnItem) {
  for (const char* f : {"one/d.iso", "two/d.iso"}) {
    fs::create_directories(fs::path(Pf(std::string("srv/") + f)).parent_path());
    MakeIso(Pf(std::string("srv/") + f), 1200000);  // above the smallest length a link check accepts
  }
  Serve();
  const auto size = static_cast<int64_t>(fs::file_size(Pf("srv/one/d.iso")));
  // Cut without a length: shorter than its link check measured, it stays a .temp.
  SoftwarePtr one = Queue("av-1", Url("/~nolen/~cut=300000/one/d.iso"), size);
  view_->numdl = 1;
  queue_->StartPauseClick();
  RunToEnd();
  ASSERT_EQ(one->GetIsoFile(), "");
  ASSERT_TRUE(Exists(Pf("ISO/d.iso.temp")));
  EXPECT_TRUE(ReadListFile(DownloadQueue::QueueFile()).empty());
  SoftwarePtr two = Queue("av-2", Url("/two/d.iso"));
  one->SetLinkDownload(Url("/one/d.iso"));
  queue_->AddToDownloadList(size, one, false);
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty(); }, 90000));
  EXPECT_EQ(two->GetIsoFile(), "d(1).iso");
  EXPECT_TRUE(Holds(Pf("ISO/d(1).iso"), ReadFile(Pf("srv/two/d.iso"))));
  EXPECT_TRUE(Ranges("/two/d.iso").empty());
  EXPECT_EQ(one->GetIsoFile(), "d.iso");
  EXPECT_TRUE(Holds(Pf("ISO/d.iso"), ReadFile(Pf("srv/one/d.iso"))));
  EXPECT_EQ(Ranges("/one/d.iso"), (std::vector<std::string>{"bytes=" + std::to_string(300000 - 4096) + "-"}));
}

// The queue never stalls on a download stopped while its image is tested:
// with one slot, START after the stop finds the slot held, and once that
// download has ended (recorded, and not queued again) the slot takes the
// next row; the run then ends by itself.
TEST_F(QueueRunTest, ASlotHeldByAStoppedDownloadTakesTheNextRowWhenItEnds) {
  MakeIso(Pf("srv/a.iso"), 400000);
  MakeIso(Pf("srv/b.iso"), 200000);
  Serve();
  HoldTheArchiver();
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"PAUSE", [&] { queue_->StartPauseClick(); }},
      {"the slot's stop", [&] { queue_->StopSlotClick(0); }},
  };
  int n = 0;
  SoftwarePtr a, b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The images of the case before go, and their records with them.
    for (const char* f : {"ISO/a.iso", "ISO/b.iso", "held"}) fs::remove(Pf(f));
    for (const SoftwarePtr& before : {a, b})
      if (before) before->SetIsoFile("");
    queue_->ClearClick();
    ++n;
    a = Queue("av-a" + std::to_string(n), Url("/a.iso"));
    b = Queue("av-b" + std::to_string(n), Url("/b.iso"));
    const int gets_of_b = Requests("/b.iso");
    WriteFile(Pf("hold"), "");
    view_->numdl = 1;
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil([&] { return Exists(Pf("held")); }, 30000)) << "the image test was not reached";
    c.stop();
    queue_->StartPauseClick();  // START: the one slot is still held
    ASSERT_TRUE(loop_.RunUntil([&] { return queue_->Run().active.load(); }, 20000));
    ASSERT_EQ(queue_->Rows().size(), 1u);
    EXPECT_EQ(queue_->Rows()[0].item, b);
    fs::remove(Pf("hold"));
    ASSERT_TRUE(loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty() && queue_->BusyCount() == 0; },
                               60000))
        << "the queue stalled with " << queue_->Rows().size() << " row(s) and " << queue_->BusyCount()
        << " slot(s) busy";
    EXPECT_EQ(a->GetIsoFile(), "a.iso");
    EXPECT_EQ(b->GetIsoFile(), "b.iso");
    EXPECT_TRUE(Holds(Pf("ISO/b.iso"), ReadFile(Pf("srv/b.iso"))));
    EXPECT_EQ(Requests("/b.iso") - gets_of_b, 1);
    EXPECT_TRUE(ReadListFile(DownloadQueue::QueueFile()).empty());
    EXPECT_EQ(view_->panels[3], "2/2");
    EXPECT_EQ(view_->panels[0], " Ready");
    EXPECT_FALSE(queue_->State().start_enabled);
    EXPECT_EQ(queue_->State().start_caption, "START");
  }
}

// A paused download goes on only with the same file at the server. The
// answer that began it said its length and, where the server gives them,
// its ETag and Last-Modified: the resume sends the validator with the range
// (If-Range) and compares the answer with them; where no ETag names the
// bytes, the range begins a few KiB before the paused length and those bytes
// must come again the same. A file replaced at its address (longer, shorter,
// or as long with other bytes) is never spliced onto the older bytes: the
// reason is given and the new release is downloaded whole; an unchanged one
// goes on from where it stood. In one run, and across a restart of the queue.
TEST_F(QueueRunTest, APausedDownloadGoesOnOnlyWithTheSameFileAtTheServer) {
  const std::string before = PatternBytes(400000, 3);
  // Changed in its first bytes alone, and made longer: the bytes a resume
  // asks for again are as they were, only the length tells.
  std::string head_changed = before + PatternBytes(50000, 7);
  head_changed.replace(0, 1000, PatternBytes(1000, 11));
  const struct {
    const char* what;
    std::string bytes;
  } changes[] = {
      {"unchanged", before},
      {"changed at its start and longer", head_changed},
      {"longer", PatternBytes(450000, 5)},
      {"shorter", PatternBytes(350000, 5)},
      {"as long, other bytes", PatternBytes(400000, 5)},
  };
  const struct {
    const char* what;
    std::string segments;
    bool names_bytes;  // a strong ETag: the range goes on from the paused length itself
  } servers[] = {
      {"no validator", "", false},
      {"ETag", "/~etag", true},
      {"Last-Modified", "/~lastmod", false},
      {"ETag, If-Range ignored", "/~etag/~noifrange", true},
      // The whole file (200) in answer to every range: a download of its own.
      {"ranges ignored", "/~norange", false},
      {"ranges ignored, ETag", "/~norange/~etag", true},
  };
  Serve();
  view_->numdl = 1;
  auto set_time = [&](const std::string& path, time_t t) {
    const struct utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  int n = 0;
  for (const bool restart : {false, true}) {
    for (const auto& server : servers) {
      for (const auto& change : changes) {
        // Across a restart, the cases that differ in what is recorded.
        if (restart && std::string(server.what) != "no validator" && std::string(server.what) != "ETag" &&
            std::string(server.what) != "ranges ignored")
          continue;
        SCOPED_TRACE(std::string(server.what) + ", " + change.what + (restart ? ", across a restart" : ", in one run"));
        const std::string file = "rel" + std::to_string(++n) + ".bin";
        const std::string path = "/~rate=800000" + server.segments + "/" + file;
        WriteFile(Pf("srv/" + file), before);
        set_time(Pf("srv/" + file), 1700000000);
        view_->report.clear();
        SoftwarePtr item = Queue("av-" + std::to_string(n), Url(path), 0);
        queue_->StartPauseClick();
        ASSERT_TRUE(loop_.RunUntil(
            [&] { return fs::exists(Pf("ISO/" + file + ".temp")) && fs::file_size(Pf("ISO/" + file + ".temp")) > 100000; },
            30000));
        queue_->StartPauseClick();  // PAUSE
        ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0; }, 20000));
        const auto paused = static_cast<int64_t>(fs::file_size(Pf("ISO/" + file + ".temp")));
        ASSERT_LT(paused, 300000);
        const bool changed = change.bytes != before;
        if (changed) {
          WriteFile(Pf("srv/" + file), change.bytes);
          set_time(Pf("srv/" + file), 1700000100);
        }
        if (restart) {
          queue_->CloseAll(20000);
          queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
          queue_->LoadDownloadList(DownloadQueue::QueueFile());
          ASSERT_EQ(queue_->Rows().size(), 1u);
        }
        queue_->StartPauseClick();
        ASSERT_TRUE(loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty(); }, 60000));
        EXPECT_EQ(item->GetIsoFile(), file);
        EXPECT_TRUE(Holds(Pf("ISO/" + file), change.bytes));
        EXPECT_FALSE(Exists(Pf("ISO/" + file + ".temp")));
        EXPECT_FALSE(Exists(Pf("ISO/" + file + ".old")));
        const bool told = std::any_of(view_->report.begin(), view_->report.end(), [](const std::string& line) {
          return line.find("the file at this address changed since the download was paused") != std::string::npos;
        });
        const std::vector<std::string> ranges = Ranges(path);
        const std::string resumed = "bytes=" + std::to_string(server.names_bytes ? paused : paused - 4096) + "-";
        if (!changed) {
          EXPECT_FALSE(told);
          EXPECT_EQ(ranges, std::vector<std::string>{resumed});
          EXPECT_EQ(Requests(file), 2) << "the first download and the resume, which the server may answer whole";
        } else {
          EXPECT_TRUE(told);
          // The resume asked its range once; the new release came whole, with none.
          EXPECT_EQ(ranges, std::vector<std::string>{resumed});
          EXPECT_EQ(Requests(file), 3) << "the first download, the resume, the new release";
        }
      }
    }
  }
}

// The image folder on a FAT disk through FUSE (fusefat): a download paused,
// the queue closed and made again (a restart), and resumed, is recorded with
// the very bytes the server sent, and the program stays up.
TEST_F(QueueRunTest, ADownloadOnAFuseFatDiskGoesOnAcrossARestartSlowTest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (RunProcess("sh", {"-c", "command -v fusefat && command -v mkfs.vfat"}).exit_code != 0)
    GTEST_SKIP() << "needs fusefat and mkfs.vfat";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string image = Pf("fat.img");
  {
    std::ofstream(image).close();
    fs::resize_file(image, 64 << 20);
  }
  ProcessResult mk = RunProcess("mkfs.vfat", {"-F", "32", image});
  ASSERT_EQ(mk.exit_code, 0) << mk.errors;
  // In the foreground, a process of the test's own that ends with it.
  struct Mount {
    std::string at;
    Process daemon;
    ~Mount() {
      ::umount2(at.c_str(), MNT_DETACH);
      daemon.Terminate();
      daemon.Wait();
    }
  } mount{Pf("ISO"), Process::Start("fusefat", {"-f", "-o", "rw+", image, Pf("ISO")})};
  auto on_fuse = [&] {
    struct statfs sf;
    return ::statfs(Pf("ISO").c_str(), &sf) == 0 && sf.f_type == 0x65735546;
  };
  ASSERT_TRUE(loop_.RunUntil(on_fuse, 20000)) << "fusefat did not mount";
  const std::string bytes = PatternBytes(800000, 3);
  WriteFile(Pf("srv/f.bin"), bytes);
  Serve();
  view_->numdl = 1;
  SoftwarePtr item = Queue("av-f", Url("/~rate=400000/f.bin"), 0);
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return fs::exists(Pf("ISO/f.bin.temp")) && fs::file_size(Pf("ISO/f.bin.temp")) > 200000; }, 30000));
  queue_->StartPauseClick();  // PAUSE
  ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0; }, 20000));
  const auto paused = static_cast<int64_t>(fs::file_size(Pf("ISO/f.bin.temp")));
  ASSERT_LT(paused, 800000);
  queue_->CloseAll(20000);
  queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
  queue_->LoadDownloadList(DownloadQueue::QueueFile());
  ASSERT_EQ(queue_->Rows().size(), 1u);
  queue_->StartPauseClick();
  ASSERT_TRUE(loop_.RunUntil([&] { return RunEnded() && queue_->Rows().empty(); }, 60000));
  EXPECT_EQ(item->GetIsoFile(), "f.bin");
  EXPECT_TRUE(Holds(Pf("ISO/f.bin"), bytes));
  EXPECT_FALSE(Exists(Pf("ISO/f.bin.temp")));
}

// With a program folder that another account can change, no download and no
// link check starts, whichever way it is asked for: no request reaches the
// server, no wget runs, nothing comes into the image folder, the queue holds
// what it held, and the one box says which job is not started and why.
TEST_F(QueueRunTest, NoDownloadOrLinkCheckStartsFromAProgramFolderAnotherAccountCanChange) {
  MakeIso(Pf("srv/a.iso"), 100000);
  MakeIso(Pf("srv/b.iso"), 100000);
  Serve();
  QueueDownloadService service(*queue_, *view_, loop_, registry_);
  SoftwarePtr a = Queue("av-a", Url("/a.iso"));
  SoftwarePtr b = MakeItem("av-b", "Item av-b", Url("/b.iso"));
  catalogue_.Of(CatalogueService::List::AV).push_back(b);
  const ProgramFolderProblem problem{Pf(""), UnsafeReason::kGroupWrites, "staff (gid 50)"};
  SetProgramFolderProblem(problem);
  struct Case {
    const char* what;
    std::function<void()> ask;
    std::string job;
  };
  const Case cases[] = {
      {"START", [&] { queue_->StartPauseClick(); }, "The download"},
      {"Add download", [&] { service.AddDownload(b, true); }, "The download"},
      {"a double click", [&] { service.AddDownload(b, false); }, "The download"},
      {"Check link", [&] { service.testLinkDown(b); }, "The link check"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ui_.shown.clear();
    k.ask();
    // Whatever was started has ended, and its requests are in the server's log.
    EXPECT_TRUE(loop_.RunUntil([&] { return registry_.RunningTotal() == 0 && RunEnded(); }, 60000));
    loop_.RunPending();
    EXPECT_EQ(Requests("/a.iso") + Requests("/b.iso"), 0);
    EXPECT_FALSE(queue_->Run().active);
    ASSERT_EQ(queue_->Rows().size(), 1u);
    EXPECT_EQ(queue_->Rows()[0].item, a);
    ASSERT_EQ(ui_.shown.size(), 1u) << (ui_.shown.empty() ? "" : ui_.shown.back().text);
    EXPECT_EQ(ui_.shown[0].text, k.job + " is not started.\n\n" + ProgramFolderProblemText(problem).text());
  }
  EXPECT_EQ(CountWget(Pf("ISO")), 0);
  EXPECT_TRUE(fs::is_empty(Pf("ISO")));
  EXPECT_EQ(a->GetIsoFile(), "");
  EXPECT_EQ(b->GetIsoFile(), "");
}

}  // namespace
}  // namespace velno::test
