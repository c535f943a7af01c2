// Extraction commands with the real 7z on images made by genisoimage, the
// FAT32 guard on canned listings, the size reading, and the menu commands'
// conditions.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <functional>
#include <thread>

#include "core/process.h"
#include "creation/extract7z.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::ScriptTest;
using velno::test::WriteFile;
using velno::test::WriteScript;

namespace {

class ScriptExtractTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    InstallArchiver();
    std::string t = Pf("isotree");
    fs::create_directories(t + "/isolinux");
    fs::create_directories(t + "/casper");
    fs::create_directories(t + "/.disk");
    fs::create_directories(t + "/boot/grub");
    WriteFile(t + "/isolinux/isolinux.cfg", "label live\n  append boot=casper\n");
    WriteFile(t + "/casper/vmlinuz", std::string(3000, 'k'));
    WriteFile(t + "/.disk/info", "Live 1.0");
    WriteFile(t + "/boot/grub/grub.cfg", "menuentry x {}\n");
    ProcessResult r = RunProcess("genisoimage", {"-quiet", "-J", "-R", "-o", Pf("img/live.iso"), t});
    ASSERT_TRUE(r.Ok()) << r.output;
  }
};

TEST_F(ScriptExtractTest, MasksDestinationsAndDriveRoot) {
  job.DirectExtraction = false;  // a working tree: "." masks still go onto the drive
  job.ItemSize = 2 * (8 + 32 + 3000 + 15);
  EXPECT_TRUE(Run("Extract", "x|.disk isolinux|"));
  EXPECT_EQ(ReadFile(Pf("usb/.disk/info")), "Live 1.0");
  EXPECT_EQ(ReadFile(Pf("tmp/isolinux/isolinux.cfg")), "label live\n  append boot=casper\n");
  EXPECT_FALSE(fs::exists(Pf("tmp/.disk")));
  // Three parameters: the destination is used; four: it is not.
  EXPECT_TRUE(Run("Extract", "x|casper|live"));
  EXPECT_EQ(ReadFile(Pf("tmp/live/casper/vmlinuz")).size(), 3000u);
  EXPECT_TRUE(Run("Extract", "e|boot|dest|more"));
  EXPECT_TRUE(fs::exists(Pf("tmp/grub.cfg")));
  // The size reading adds what each run's summary says was extracted.
  EXPECT_EQ(job.ItemExtracted, 8 + 32 + 3000 + 15);
  EXPECT_FALSE(main_progress.empty());
  EXPECT_EQ(main_progress.back(), 50);  // the item bar runs from 0 to 100
  EXPECT_TRUE(used.empty());  // nothing counts as written to the drive without direct extraction
  // The report names the image and carries the archiver's output; the result is open to all users.
  EXPECT_EQ(reports[0], " ...Extracting from " + Pf("img/live.iso"));
  EXPECT_EQ(fs::status(Pf("tmp/isolinux/isolinux.cfg")).permissions() & fs::perms::others_read,
            fs::perms::others_read);
  // A missing image: one error line, success.
  item->SetIsoFile("none.iso");
  EXPECT_TRUE(Run("Extract", "x|casper|"));
  EXPECT_EQ(ErrorLog(), "Extract: File " + Pf("img/none.iso") + " not found\n");
}

// The archiver's output reaches the report line by line as 7z printed it,
// also when it arrives in pieces that end inside a line: the real 7z runs
// behind a script that keeps its output and hands it on 37 bytes at a time.
// The same for a rule's extraction and for the whole-image unpack of a
// hybrid image.
TEST_F(ScriptExtractTest, TheReportShowsTheArchiversOwnLines) {
  WriteScript(Pf("7z"),
              "out=\"$0.out\"\n"
              "/usr/lib/p7zip/7z \"$@\" >\"$out\" 2>&1; st=$?\n"
              "size=$(stat -c %s \"$out\"); i=0\n"
              "while [ $i -lt $size ]; do\n"
              "  tail -c +$((i + 1)) \"$out\" | head -c 37; sleep 0.12; i=$((i + 37))\n"
              "done\n"
              "exit $st\n");
  const struct {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> before;  // the report lines ahead of the archiver's own
  } cases[] = {
      {"Extract", [&] { EXPECT_TRUE(Run("Extract", "x|isolinux|")); },
       {" ...Extracting from " + Pf("img/live.iso")}},
      {"the unpack of a hybrid image",
       [&] {
         fs::create_directories(Pf("tree"));
         Extract7zTree(job, *create::OpenImage(Pf("img/live.iso")), "x", "isolinux", Pf("tree"));
         EXPECT_TRUE(fs::exists(Pf("tree/isolinux/isolinux.cfg")));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports.clear();
    c.run();
    const std::string printed = ReadFile(Pf("7z.out"));
    ASSERT_GT(printed.size(), 37u * 3);
    ASSERT_NE(printed.find("Everything is Ok"), std::string::npos) << printed;
    // The archiver's lines, its name for the image (the /proc name of the
    // job's private link to it) read as the image the user chose.
    const std::regex held("/proc/(self|[0-9]+)/fd/[0-9]+/live\\.iso");
    std::vector<std::string> own = c.before;
    size_t start = 0;
    for (size_t nl; (nl = printed.find('\n', start)) != std::string::npos; start = nl + 1)
      own.push_back(std::regex_replace(printed.substr(start, nl - start), held, Pf("img/live.iso")));
    if (start < printed.size()) own.push_back(std::regex_replace(printed.substr(start), held, Pf("img/live.iso")));
    EXPECT_NE(printed.find("/proc/"), std::string::npos) << "the archiver was handed the image's held name";
    EXPECT_EQ(reports, own);
  }
}

// An extraction into the working tree opens to all users what it laid (an
// archive can carry modes closed to others), and nothing else of the tree.
TEST_F(ScriptExtractTest, OnlyWhatAnExtractionLaidIsOpened) {
  job.DirectExtraction = false;
  WriteFile(Pf("pack/sec/deep/f"), "s");
  ::chmod(Pf("pack/sec/deep/f").c_str(), 0600);
  ::chmod(Pf("pack/sec/deep").c_str(), 0700);
  ::chmod(Pf("pack/sec").c_str(), 0700);
  ProcessOptions o;
  o.workdir = Pf("pack");
  ASSERT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", Pf("img/closed.7z"), "sec"}, o).Ok());
  item->SetIsoFile("closed.7z");
  auto mode = [&](const std::string& rel) {
    return static_cast<int>(fs::symlink_status(Pf("tmp/" + rel)).permissions());
  };
  struct Case {
    const char* rule;
    std::vector<std::pair<const char*, int>> modes;  // below tmp/ after the run
  } cases[] = {
      {"x|sec|", {{"sec", 0755}, {"sec/deep", 0755}, {"sec/deep/f", 0644}, {"earlier", 0700}}},
      {"x|SEC/Deep/F|", {{"sec", 0755}, {"sec/deep", 0755}, {"sec/deep/f", 0644}, {"earlier", 0700}}},
      {"x|sec/*|", {{"sec", 0755}, {"sec/deep/f", 0644}, {"earlier/inner", 0700}}},
      {"e|sec/deep/f|flat", {{"flat/f", 0644}, {"earlier", 0700}}},
      // A mask that does not name what it lays opens the whole tree, as before.
      {"x|s?c|", {{"sec/deep/f", 0644}, {"earlier", 0755}, {"earlier/inner", 0755}}},
      {"x|none|", {{"earlier", 0755}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(Pf("tmp"));
    fs::create_directories(Pf("tmp/earlier/inner"));
    ::chmod(Pf("tmp/earlier/inner").c_str(), 0700);
    ::chmod(Pf("tmp/earlier").c_str(), 0700);
    EXPECT_TRUE(Run("Extract", c.rule)) << c.rule;
    for (const auto& [rel, want] : c.modes) EXPECT_EQ(mode(rel), want) << c.rule << ": " << rel;
  }
}

TEST_F(ScriptExtractTest, ArchivesOnTheTarget) {
  job.ItemSize = 1000000;
  // An archive below the target root, made with the real 7z.
  fs::create_directories(Root() + "tools");
  WriteFile(Pf("pack/a.txt"), "alpha");
  ProcessOptions o;
  o.workdir = Pf("pack");
  ASSERT_TRUE(RunProcess(Pf("7z"), {"a", Root() + "tools/pack.7z", "a.txt"}, o).Ok());
  // ExtractFromFileTemp without a destination unpacks beside the archive.
  EXPECT_TRUE(Run("ExtractFromFileTemp", "tools\\pack.7z|x|*"));
  EXPECT_EQ(Read("tools/a.txt"), "alpha");
  // ExtractFromFile with Path_USB: below the target root, no doubled "/".
  EXPECT_TRUE(Run("ExtractFromFile", "Path_USB/tools/pack.7z|e|a.txt|out"));
  EXPECT_EQ(Read("out/a.txt"), "alpha");
  EXPECT_EQ(used, (std::vector<int64_t>{5, 5}));  // direct extraction counts the written bytes
  // ... or below the item's image folder.
  fs::copy_file(Root() + "tools/pack.7z", Pf("img/pack.7z"));
  EXPECT_TRUE(Run("ExtractFromFile", Pf("img/pack.7z") + "|x|a.txt|fromimg"));
  EXPECT_EQ(Read("fromimg/a.txt"), "alpha");
  EXPECT_TRUE(Run("ExtractFromFileTemp", "tools/none.7z|x|*"));
  EXPECT_EQ(ErrorLog(), "ExtractFromFileTemp: tools/none.7z not found\n");
  EXPECT_EQ(ReplacePathUsb("path_usb/x", Root()), Root() + "x");
}

// A damaged archive (7z ends with status 2), an empty file and a FIFO are
// failed extractions: one error.log and report line each, counted on the job.
TEST_F(ScriptExtractTest, FailedExtractionsAreCounted) {
  // A stored 7z archive with one byte of its data changed: a CRC error.
  WriteFile(Pf("pack/f"), std::string(5000, 'p'));
  ProcessOptions o;
  o.workdir = Pf("pack");
  ASSERT_TRUE(RunProcess(Pf("7z"), {"a", "-t7z", "-mx0", Pf("img/bad.7z"), "f"}, o).Ok());
  std::string bytes = ReadFile(Pf("img/bad.7z"));
  bytes[bytes.find(std::string(100, 'p')) + 50] = 'X';
  WriteFile(Pf("img/bad.7z"), bytes);
  WriteFile(Pf("img/empty.iso"), "");
  ASSERT_EQ(::mkfifo(Pf("img/fifo.iso").c_str(), 0644), 0);
  struct Case {
    const char* image;
    const char* why;
  } cases[] = {
      {"bad.7z", "7z exit status 2"},
      {"empty.iso", "it is an empty file"},
      {"fifo.iso", "it is no regular file"},
  };
  int counted = 0;
  for (const Case& c : cases) {
    fs::remove(Root() + "error.log");
    reports.clear();
    item->SetIsoFile(c.image);
    EXPECT_TRUE(Run("Extract", "x|f other|")) << c.image;
    const std::string line = "Extract: " + Pf("img/") + c.image + " not extracted: " + c.why;
    EXPECT_EQ(ErrorLog(), line + "\n");
    EXPECT_NE(std::find(reports.begin(), reports.end(), line), reports.end()) << c.image;
    EXPECT_EQ(job.ExtractionErrors, ++counted);
  }
  // The same for the whole-image extraction of IsoHybrid.
  fs::remove(Root() + "error.log");
  Extract7zTree(job, *create::OpenImage(Pf("img/fifo.iso")), "x", "*", Pf("tree"));
  EXPECT_EQ(ErrorLog(), "Extract: " + Pf("img/fifo.iso") + " not extracted: it is no regular file\n");
  EXPECT_EQ(job.ExtractionErrors, ++counted);
  // A sound image counts nothing.
  item->SetIsoFile("live.iso");
  EXPECT_TRUE(Run("Extract", "x|casper|"));
  EXPECT_EQ(job.ExtractionErrors, counted);
}

// Abort ends a child that ignores SIGTERM (7z waiting to open a FIFO does)
// once its grace has run out.
TEST_F(ScriptTest, AbortEndsAChildThatIgnoresTerm) {
  WriteScript(Pf("7z"), "trap '' TERM\necho $$ > " + Pf("started.part") + "\nmv " + Pf("started.part") + " " +
                            Pf("started") + "\nexec sleep 600\n");
  std::atomic<bool> done{false};
  int code = 0;
  std::thread worker([&] {
    code = RunArchiver(job, {"x", "image"}, [](const std::string&) {});
    done = true;
  });
  auto wait_for = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 1200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return cond();
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(Pf("started")); }));
  job.Abort();
  const bool ended = wait_for([&] { return done.load(); });
  if (!ended) ::kill(std::stoi(ReadFile(Pf("started"))), SIGKILL);  // let the worker go
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, -1);
  // Nothing runs once the job is aborted.
  EXPECT_EQ(RunArchiver(job, {"x", "image"}, [](const std::string&) {}), -1);
}

TEST(ScriptSizeReading, OnlySummaryLinesCount) {
  CreateJob job;
  std::vector<int32_t> progress;
  QueuedEventLoop loop;
  job.Loop = &loop;
  job.OnProgressMain.Bind([&](int32_t v) { progress.push_back(v); });
  job.ItemSize = 100;
  SizeReader reader(job);
  reader.Feed("Physical Size = 385024\nSize:       4");
  EXPECT_EQ(job.ItemExtracted, 0);  // the archive's size counts nothing, the line is not complete yet
  reader.Feed("0\nCompressed: 385024\n");
  EXPECT_EQ(job.ItemExtracted, 40);
  reader.Feed("Size: lots\n");  // no number: no total, but the events still go
  EXPECT_EQ(job.ItemExtracted, 40);
  reader.Feed("Size: 200\n");   // the bar stops one short of the item's size
  EXPECT_EQ(progress, (std::vector<int32_t>{40, 40, 99}));
  EXPECT_EQ(ExtractedSizeOfLine(" Size: 5"), -1);
  // Numbers that are not plain decimal digits count nothing and never end the job.
  for (const char* line : {"Size:$1", "Size: +1", "Size: -1", "Size: 0x10", "Size: 99999999999999999999"})
    EXPECT_EQ(ExtractedSizeOfLine(line), -1) << line;
}

// The item bar runs from 0 to 100 and the job bar counts thousands of bytes,
// for images past the 32 bits of the bars' events too.
TEST(ScriptSizeReading, LargeImagesKeepTheirBarsInRange) {
  constexpr int64_t kGiB = 1024ll * 1024 * 1024;
  struct Case {
    int64_t item_size;
    std::vector<int64_t> sizes;  // the "Size:" lines of the runs
    std::vector<int32_t> item_bar;
    std::vector<int32_t> job_bar;
  } cases[] = {
      {3 * kGiB, {kGiB, kGiB / 2, 3 * kGiB / 2}, {33, 50, 99}, {1073741, 1610612, 3221225}},
      {5 * kGiB, {kGiB, 3 * kGiB, kGiB, 1}, {20, 80, 99, 99}, {1073741, 4294967, 5368709, 5368709}},
      {5 * kGiB + 7, {5 * kGiB / 2}, {49}, {2684354}},
  };
  for (const Case& c : cases) {
    CreateJob job;
    QueuedEventLoop loop;
    job.Loop = &loop;
    std::vector<int32_t> item_bar, job_bar;
    job.OnProgressMain.Bind([&](int32_t v) { item_bar.push_back(v); });
    job.OnProgressFile.Bind([&](int32_t v) { job_bar.push_back(v); });
    job.ItemSize = c.item_size;
    SizeReader reader(job);
    for (int64_t n : c.sizes) reader.Feed("Size: " + std::to_string(n) + "\n");
    EXPECT_EQ(item_bar, c.item_bar) << c.item_size;
    EXPECT_EQ(job_bar, c.job_bar) << c.item_size;
  }
  // An item after others: the job bar goes on from the bytes done.
  CreateJob job;
  QueuedEventLoop loop;
  job.Loop = &loop;
  std::vector<int32_t> job_bar;
  job.OnProgressFile.Bind([&](int32_t v) { job_bar.push_back(v); });
  job.ItemSize = 5 * kGiB;
  job.BytesDone = 3 * kGiB;
  SizeReader(job).Feed("Size: " + std::to_string(kGiB) + "\n");
  EXPECT_EQ(job_bar, std::vector<int32_t>{4294967});
  // The share itself: no size known, nothing done, past the end.
  job.ItemSize = -1;
  EXPECT_EQ(job.ItemBarValue(kGiB), 0);
  job.ItemSize = 5 * kGiB;
  EXPECT_EQ(job.ItemBarValue(-1), 0);
  EXPECT_EQ(job.ItemBarValue(6 * kGiB), 100);
  EXPECT_EQ(job.ItemBarValue(INT64_MAX - 1), 100);
}

TEST_F(ScriptTest, Fat32GuardOnCannedListings) {
  const std::string head =
      "   Date      Time    Attr         Size   Compressed  Name\n"
      "------------------- ----- ------------ ------------  ------------------------\n";
  EXPECT_TRUE(LargeWimNames(head + "2024-01-01 10:00:00 .....   4294967295   4294967295  sources/install.wim\n")
                  .empty());
  EXPECT_EQ(LargeWimNames(head + "2024-01-01 10:00:00 .....   4294967296   4294967296  SOURCES\\My Install.wim\n"),
            std::vector<std::string>{"SOURCES\\My Install.wim"});
  EXPECT_TRUE(LargeWimNames("2024-01-01 10:00:00 .....   9999999999  other/install.wim\n").empty());
  EXPECT_TRUE(LargeWimNames(head + "2024-01-01 10:00:00 .....   $FFFFFFFFF   1  sources/a.wim\n"
                                   "2024-01-01 10:00:00 .....   +4294967297   1  sources/b.wim\n")
                  .empty());
  // A fake archiver that lists one large file: Extract stops on FAT32 in USB mode only.
  // The archiver reads the image the job opened, under the image's own name
  // (its path stands here for the name and the content it reads).
  WriteFile(Pf("img/win.iso"), "WIN");
  item->SetIsoFile("win.iso");
  WriteScript(Pf("7z"), "if [ \"$1\" = l ]; then printf '%s' '" + head +
                            "2024-01-01 10:00:00 .....   4294967296   4294967296  sources/install.wim\n'; fi\n"
                            "c=$1; f=$2; shift 2; echo \"$c $(basename \"$f\")=$(cat \"$f\") $*\" >> " + Pf("argv") + "\n");
  EXPECT_FALSE(Run("Extract", "x|boot sources/install.wim|"));
  EXPECT_EQ(ReadFile(Pf("argv")), "x win.iso=WIN -y -ssc- boot -o" + Root() + "\nl win.iso=WIN -ssc- sources/*.wim\n");
  EXPECT_NE(std::find(reports.begin(), reports.end(),
                      Pf("img/win.iso") + " contain file sources/install.wim greater than 4gb!"),
            reports.end());
  job.FileSystem = "NTFS";
  EXPECT_TRUE(Run("Extract", "x|sources|"));
  job.FileSystem = "FAT32";
  job.Mode = "ISO";
  EXPECT_TRUE(Run("Extract", "x|sources|"));
}

std::vector<std::string> g_menu_calls;
void RecordMenu(const Software& item, const std::string& p1, const std::string& p2, const std::string& root,
                const std::string& mode) {
  g_menu_calls.push_back(item.GetName() + "|" + p1 + "|" + p2 + "|" + root + "|" + mode);
}
void RecordSyslinuxMenu(const Software& item, const std::string& p1, const std::string& p2, const std::string& root,
                        const std::string& mode, const std::string& site) {
  RecordMenu(item, p1, p2, root, mode + "|" + site);
}

TEST_F(ScriptTest, MenuCommandsConditions) {
  g_menu_calls.clear();
  SetMenuConverters(RecordMenu, RecordSyslinuxMenu);
  job.MenuSite = "http://www.velno.example/job-site";
  job.UEFIEnabled = false;
  EXPECT_TRUE(Run("MenuEuristico", "isolinux\\txt.cfg|boot/grub/live.cfg"));
  job.UEFIEnabled = true;
  job.FileSystem = "ntfs";
  EXPECT_TRUE(Run("MenuEuristico", "a|b"));
  job.FileSystem = "FAT32";
  EXPECT_TRUE(Run("MenuEuristico", "isolinux\\txt.cfg|boot/grub/live.cfg"));
  EXPECT_TRUE(Run("MenuGrub2ToSyslinux", "boot/grub/grub.cfg|isolinux/live.cfg"));
  SetMenuConverters(nullptr, nullptr);
  EXPECT_EQ(g_menu_calls, (std::vector<std::string>{
                              "Live Linux|isolinux/txt.cfg|boot/grub/live.cfg|" + Root() + "|USB",
                              "Live Linux|boot/grub/grub.cfg|isolinux/live.cfg|" + Root() +
                                  "|USB|http://www.velno.example/job-site"}));
}

}  // namespace
