// Downloads into an image folder another account (nobody) owns, which lays
// links to root-only files and folders at the names a download writes or
// moves: root writes only into files it made, nothing of root's outside the
// folder changes, and each item records only its own bytes.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "core/globals.h"
#include "core/housekeeping.h"
#include "download_harness.h"
#include "downloads/queue.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// What must stay as it was of a root file: its mode, owner, length and a
// digest of its bytes.
std::string PrintOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const std::string bytes = S_ISREG(st.st_mode) ? ReadFile(path) : std::string();
  return "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " " + std::to_string(bytes.size()) + " bytes, digest " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// The files and folders below folder with their prints.
std::map<std::string, std::string> TreePrint(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out[e.path().string()] = PrintOf(e.path().string());
  return out;
}

// A link of nobody's at `at` leading to target; false when the name is taken.
bool NobodyLink(const std::string& target, const std::string& at) {
  if (::symlink(target.c_str(), at.c_str()) != 0) return false;
  return ::lchown(at.c_str(), kNobody, kNobody) == 0;
}

// Runs fn in a child process as nobody: what the folder's owner can do,
// he does himself. True when fn returned true.
bool AsNobody(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// nobody renames from to to in his folder.
bool NobodyRename(const std::string& from, const std::string& to) {
  return AsNobody([&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

// The recorded image is a plain file of root's holding exactly want.
::testing::AssertionResult OwnImage(const std::string& path, const std::string& want) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
  if (!S_ISREG(st.st_mode) || st.st_uid != 0)
    return ::testing::AssertionFailure() << path << " is no plain file of root's (mode " << st.st_mode << ", owner "
                                         << st.st_uid << ")";
  const std::string got = ReadFile(path);
  if (got != want)
    return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, not the " << want.size()
                                         << " expected";
  return ::testing::AssertionSuccess();
}

// A file system that keeps no birth time (ext3 of 128-byte inodes) and
// gives a deleted file's inode to the next file made, of its own over
// folder, loop-mounted in a mount namespace of this test process's own
// (threads started afterwards and the programs they run share it). Ext2
// keeps no birth time either, but the driver serving it here passes over an
// inode deleted in an earlier second for a minute, so that when it is given
// out again depends on time; with a journal it is given out at once. Ok()
// false with the reason in Why() when that cannot be done here.
class NoBirthTimeDisk {
 public:
  NoBirthTimeDisk(const std::string& folder, const std::string& image) : folder_(folder) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = "no mount namespace of its own";
      return;
    }
    const ProcessResult made = RunProcess("truncate", {"-s", "32M", image});
    const ProcessResult formatted = RunProcess("mkfs.ext3", {"-q", "-F", "-I", "128", image});
    const ProcessResult mounted = RunProcess("mount", {"-o", "loop", image, folder});
    if (made.exit_code != 0 || formatted.exit_code != 0 || mounted.exit_code != 0) {
      why_ = made.errors + formatted.errors + mounted.errors;
      return;
    }
    ok_ = true;
  }
  ~NoBirthTimeDisk() {
    if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_, why_;
  bool ok_ = false;
};

class HostileFolderTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "these cases need root";
    ASSERT_EQ(::chown(Pf("ISO").c_str(), kNobody, kNobody), 0);
    // nobody reaches his folder: the program folder is passed through.
    ASSERT_EQ(::chmod(Pf("").c_str(), 0711), 0);
    // Root's own: files only root may read, and a folder D holding an image.
    fs::create_directories(Pf("root/D/out"));
    ASSERT_EQ(::chmod(Pf("root").c_str(), 0700), 0);
    for (int i = 0; i < 3; ++i) {
      const std::string f = Pf("root/secret" + std::to_string(i));
      WriteFile(f, "root only " + std::to_string(i) + "\n");
      ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    }
    WriteFile(Pf("root/D/out/precious.iso"), std::string(5000, 'p'));
    root_before_ = TreePrint(Pf("root"));
  }
  void ExpectRootUntouched() { EXPECT_EQ(TreePrint(Pf("root")), root_before_); }
  void Zip(const std::string& from, const std::string& member, const std::string& archive) {
    ProcessOptions o;
    o.workdir = from;
    ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-tzip", archive, member}, o).exit_code, 0);
  }

  std::map<std::string, std::string> root_before_;
};

// A .temp that is not the program's own plain file is never written into:
// a link to a root file (a server honouring ranges, one answering 200, the
// numbered name), or a file of the folder's owner. It is moved aside and the
// download makes a file of its own.
TEST_F(HostileFolderTest, ATempThatIsNotTheProgramsOwnIsNeverWrittenInto) {
  MakeIso(Pf("srv/s.iso"));
  const std::string image = ReadFile(Pf("srv/s.iso"));
  Serve();
  struct Case {
    std::string what, link, file;
    bool nobody_file;  // a plain file of nobody's rather than a link
  };
  const Case cases[] = {
      {"link, ranges honoured", "/s.iso", "", false},
      {"link, 200 to a range", "/~norange/s.iso", "", false},
      {"link at the numbered name", "/s.iso", "s(1).iso", false},
      {"nobody's partial file", "/s.iso", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(Pf("ISO"))) fs::remove_all(e.path());
    const std::string name = c.file.empty() ? "s.iso" : c.file;
    const std::string temp = Pf("ISO/" + name + ".temp");
    const std::string mine = image.substr(0, 2000);
    if (c.nobody_file) {
      WriteFile(temp, mine);
      ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0);
    } else {
      ASSERT_TRUE(NobodyLink(Pf("root/secret0"), temp));
    }
    RecordingHost host;
    RunThread(MakeItem("av-1", "Rescue", Url(c.link)), host, 0, [&](TDownload::Settings& s) { s.file = c.file; });
    ExpectRootUntouched();
    EXPECT_EQ(host.ended_file, Pf("ISO/") + name);
    EXPECT_TRUE(OwnImage(Pf("ISO/" + name), image));
    // What lay at the .temp's name is kept aside as it was.
    struct stat st;
    ASSERT_EQ(::lstat((temp + ".old").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    if (c.nobody_file) {
      EXPECT_EQ(ReadFile(temp + ".old"), mine);
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
}

// The folder an archive is unpacked in is the program's own, used through
// its handle: swapped for a nobody link to a root folder while 7z runs, the
// root folder stays as it was and the image arrives all the same.
TEST_F(HostileFolderTest, TheUnpackFolderSwappedForALinkToARootFolderIsNeverUsed) {
  MakeIso(Pf("srv/inner.iso"), 30000000);
  const std::string image = ReadFile(Pf("srv/inner.iso"));
  fs::create_directories(Pf("zipsrc"));
  fs::copy_file(Pf("srv/inner.iso"), Pf("zipsrc/a.iso"));
  Zip(Pf("zipsrc"), "a.iso", Pf("srv/pack.zip"));
  Serve();
  std::atomic<bool> stop{false}, swapped{false};
  std::thread swapper([&] {
    const std::string iso = Pf("ISO");
    while (!stop && !swapped) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(iso, ec)) {
        const std::string n = e.path().filename();
        if (n.rfind(".velno-unpack-", 0) != 0 || e.is_symlink()) continue;
        struct stat st;
        if (::lstat((iso + "/" + n + "/out").c_str(), &st) != 0) continue;
        if (::rename((iso + "/" + n).c_str(), (iso + "/stolen").c_str()) != 0) continue;
        swapped = NobodyLink(Pf("root/D"), iso + "/" + n);
        break;
      }
    }
  });
  RecordingHost host;
  RunThread(MakeItem("av-2", "Packed", Url("/pack.zip")), host);
  stop = true;
  swapper.join();
  ASSERT_TRUE(swapped) << "the unpack folder was never seen";
  ExpectRootUntouched();
  // The program's folder, renamed, does not stay behind.
  EXPECT_FALSE(Exists(Pf("ISO/stolen")));
  // The image arrived, or the download failed with the archive back in sight.
  if (host.Count("ended") == 1) {
    EXPECT_EQ(host.ended_file, Pf("ISO/a.iso"));
    EXPECT_TRUE(OwnImage(Pf("ISO/a.iso"), image));
  } else {
    ASSERT_FALSE(host.reports.empty());
    EXPECT_EQ(ReadFile(Pf("ISO/pack.zip")), ReadFile(Pf("srv/pack.zip"))) << host.reports.back();
  }
}

// A .temp of root's own with a second name (a hard link elsewhere) is never
// continued, though it is the very file the item's record names: what wget
// would write there would change the other name's file too.
TEST_F(HostileFolderTest, APartialFileWithASecondNameIsMovedAside) {
  const std::string real = PatternBytes(30000, 11);
  WriteFile(Pf("srv/h.bin"), real);
  Serve();
  const std::string stale(4000, 's');
  WriteFile(Pf("ISO/h.bin.temp"), stale);
  ASSERT_EQ(::link(Pf("ISO/h.bin.temp").c_str(), Pf("root/hard").c_str()), 0);
  const int fd = ::open(Pf("ISO/h.bin.temp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const PartialIdentity recorded = PartialIdentity::Of(fd);
  ::close(fd);
  ASSERT_TRUE(recorded.known);
  RecordingHost host;
  RunThread(MakeItem("av-1", "Linked", Url("/h.bin")), host, 0, [&](TDownload::Settings& s) { s.partial = recorded; });
  EXPECT_EQ(ReadFile(Pf("root/hard")), stale);
  EXPECT_TRUE(OwnImage(Pf("ISO/h.bin"), real));
  EXPECT_EQ(ReadFile(Pf("ISO/h.bin.temp.old")), stale);
  const std::string aside = "Partial file " + Pf("ISO/h.bin.temp") + " moved aside as h.bin.temp.old: it has a second name";
  EXPECT_TRUE(std::any_of(host.reports.begin(), host.reports.end(),
                          [&](const std::string& r) { return r.rfind(aside, 0) == 0; }));
}

// wget writes into the very .temp the download opened, by its name under
// /proc: nobody replacing it after it was opened, before wget starts, gets
// nothing written into his file, and the user reads why nothing arrived.
TEST_F(HostileFolderTest, WgetWritesTheOpenedPartialFileNotWhatLiesAtItsName) {
  const std::string real = PatternBytes(30000, 5);
  WriteFile(Pf("srv/w.bin"), real);
  Serve();
  const std::string his = "nobody's own bytes";
  RecordingHost host;
  host.on_partial_taken = [&] {
    EXPECT_TRUE(AsNobody([&] {
      const std::string temp = Pf("ISO/w.bin.temp");
      if (::rename(temp.c_str(), Pf("ISO/taken.temp").c_str()) != 0) return false;
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      return fd >= 0 && ::write(fd, his.data(), his.size()) == static_cast<ssize_t>(his.size()) && ::close(fd) == 0;
    }));
  };
  RunThread(MakeItem("av-1", "Swapped", Url("/w.bin")), host);
  ASSERT_EQ(host.partials_taken, 1);
  EXPECT_EQ(ReadFile(Pf("ISO/w.bin.temp")), his);
  EXPECT_EQ(host.Count("ended"), 0);
  EXPECT_FALSE(Exists(Pf("ISO/w.bin")));
  ASSERT_FALSE(host.reports.empty());
  EXPECT_EQ(host.reports.back(), "w.bin not downloaded: the partial file w.bin.temp was moved or replaced during the "
                                 "download");
  ASSERT_FALSE(host.panel.empty());
  EXPECT_EQ(host.panel.back(), host.reports.back());
}

// Nothing the user reads of an archive's download, the report and the
// daily log, names a place under /proc: the archive is named in the folder
// he chose.
TEST_F(HostileFolderTest, AnArchivesDownloadNamesNoProcPathInTheReportOrTheLog) {
  MakeIso(Pf("srv/inner.iso"));
  fs::create_directories(Pf("zipsrc"));
  fs::copy_file(Pf("srv/inner.iso"), Pf("zipsrc/a.iso"));
  Zip(Pf("zipsrc"), "a.iso", Pf("srv/pack.zip"));
  Serve();
  RecordingHost host;
  RunThread(MakeItem("av-2", "Packed", Url("/pack.zip")), host);
  ASSERT_EQ(host.Count("ended"), 1);
  const std::string shown = " ...Extracting from " + Pf("ISO/pack.zip");
  EXPECT_TRUE(std::any_of(host.reports.begin(), host.reports.end(),
                          [&](const std::string& r) { return r.find(shown) != std::string::npos; }));
  for (const std::string& r : host.reports) EXPECT_EQ(ProcLines(r), "");
  for (const std::string& p : host.panel) EXPECT_EQ(ProcLines(p), "");
  const std::string log = TodaysLog();
  ASSERT_NE(log.find("Procedure: extract archive " + Pf("ISO/pack.zip")), std::string::npos);
  EXPECT_EQ(ProcLines(log), "");
}

// The image folder renamed by the owner of the folder above it while the
// download runs, and an empty folder or a link made at its name: the file
// lies in the renamed folder, not at the folder's path, so the item records
// nothing there and the download fails with the reason.
TEST_F(HostileFolderTest, AnImageFolderRenamedDuringTheDownloadIsNotRecordedAtItsPath) {
  const std::string real = PatternBytes(300000, 13);
  WriteFile(Pf("srv/m.bin"), real);
  Serve();
  fs::create_directories(Pf("share"));
  ASSERT_EQ(::chown(Pf("share").c_str(), kNobody, kNobody), 0);
  const struct {
    const char* what;
    bool link;
  } cases[] = {{"an empty folder made at its name", false}, {"a link to another folder of his made at its name", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string folder = Pf("share/ISO" + std::to_string(n)), away = Pf("share/away" + std::to_string(n)),
                      other = Pf("share/other" + std::to_string(n));
    ASSERT_TRUE(AsNobody([&] { return ::mkdir(folder.c_str(), 0755) == 0 && ::mkdir(other.c_str(), 0755) == 0; }));
    std::atomic<bool> stop{false}, renamed{false};
    std::thread owner([&] {
      while (!stop && !renamed) {
        std::error_code ec;
        if (fs::exists(folder + "/m.bin.temp", ec) && fs::file_size(folder + "/m.bin.temp", ec) > 50000)
          renamed = AsNobody([&] {
            return ::rename(folder.c_str(), away.c_str()) == 0 &&
                   (c.link ? ::symlink(other.c_str(), folder.c_str()) : ::mkdir(folder.c_str(), 0755)) == 0;
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    RecordingHost host;
    RunThread(MakeItem("av-" + std::to_string(n), "Mid", Url("/~rate=200000/m.bin")), host, 0,
              [&](TDownload::Settings& s) { s.folder = folder; });
    stop = true;
    owner.join();
    ASSERT_TRUE(renamed) << "the folder was never renamed";
    EXPECT_EQ(host.Count("ended"), 0);
    EXPECT_EQ(host.Count("listremove"), 1);
    // The file lies where the download wrote it, and nowhere at the path.
    EXPECT_TRUE(OwnImage(away + "/m.bin", real));
    EXPECT_FALSE(Exists(folder + "/m.bin"));
    ASSERT_FALSE(host.reports.empty());
    EXPECT_EQ(host.reports.back(), "Download of m.bin terminate with error!: the folder " + folder +
                                       " was moved or replaced during the download: m.bin does not lie in the folder "
                                       "now at that path; it is not recorded");
    ASSERT_FALSE(host.panel.empty());
    EXPECT_EQ(host.panel.back(), host.reports.back());
  }
}

// A partial file of another account's is never gone on with, though it is a
// plain file of one name in root's folder closed to others, and the item's
// record names its very identity: root would write the download into his
// file and record it.
TEST_F(HostileFolderTest, AnotherAccountsPartialFileIsMovedAsideThoughItsRecordNamesIt) {
  const std::string real = PatternBytes(30000, 17);
  WriteFile(Pf("srv/n.bin"), real);
  Serve();
  fs::create_directories(Pf("own"));
  ASSERT_EQ(::chmod(Pf("own").c_str(), 0755), 0);
  const std::string his(4000, 'n');
  const std::string temp = Pf("own/n.bin.temp");
  WriteFile(temp, his);
  ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0);
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const PartialIdentity recorded = PartialIdentity::Of(fd);
  ::close(fd);
  ASSERT_TRUE(recorded.Distinct());
  RecordingHost host;
  RunThread(MakeItem("av-1", "Owned", Url("/n.bin")), host, 0, [&](TDownload::Settings& s) {
    s.folder = Pf("own");
    s.partial = recorded;
  });
  EXPECT_TRUE(OwnImage(Pf("own/n.bin"), real));
  EXPECT_EQ(ReadFile(temp + ".old"), his);
  const std::string aside = "Partial file " + temp + " moved aside as n.bin.temp.old: it belongs to another account";
  EXPECT_TRUE(std::any_of(host.reports.begin(), host.reports.end(),
                          [&](const std::string& r) { return r.rfind(aside, 0) == 0; }));
}

class HostileQueueTest : public HostileFolderTest {
 protected:
  void SetUp() override {
    HostileFolderTest::SetUp();
    view_ = std::make_unique<RecordingView>(loop_);
    queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
  }
  void TearDown() override {
    if (queue_) queue_->CloseAll(20000);
    queue_.reset();
    HostileFolderTest::TearDown();
  }
  SoftwarePtr Queue(const std::string& id, const std::string& link) {
    SoftwarePtr item = MakeItem(id, "Item " + id, link);
    catalogue_.Of(CatalogueService::List::AV).push_back(item);
    queue_->AddToDownloadList(0, item, false);
    return item;
  }
  void RunToEnd(int timeout_ms) {
    const bool ended = loop_.RunUntil(
        [&] {
          return !queue_->Run().active && queue_->Run().done > 0 &&
                 std::all_of(queue_->Threads().begin(), queue_->Threads().end(),
                             [](const auto& t) { return !t->Running(); });
        },
        timeout_ms);
    EXPECT_TRUE(ended) << "the run did not end";
  }

  ScriptedUi ui_;
  ListCatalogue catalogue_;
  SetConnectivity online_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<DownloadQueue> queue_;
};

// A partial file of root's that no record names, in a folder another
// account can change, may be any of root's files renamed there: it is moved
// aside with a line saying why, and the item downloads under its own name
// (not a numbered one). What was moved aside is listed with the older
// images, and the command that removes them removes it.
TEST_F(HostileQueueTest, AnUnrecordedPartialFileIsMovedAsideAndTheItemKeepsItsName) {
  const std::string real = PatternBytes(30000, 3);
  WriteFile(Pf("srv/v.bin"), real);
  Serve();
  const std::string stale(4000, 's');
  WriteFile(Pf("ISO/v.bin.temp"), stale);
  SoftwarePtr item = Queue("av-1", Url("/v.bin"));
  queue_->StartPauseClick();
  RunToEnd(60000);
  EXPECT_EQ(item->GetIsoFile(), "v.bin");
  EXPECT_TRUE(OwnImage(Pf("ISO/v.bin"), real));
  EXPECT_EQ(ReadFile(Pf("ISO/v.bin.temp.old")), stale);
  const std::string aside = "Partial file " + Pf("ISO/v.bin.temp") +
                            " moved aside as v.bin.temp.old: no record says this item's download wrote it, and "
                            "another account can change the folder; the download starts over";
  EXPECT_TRUE(view_->Reported(aside));
  EXPECT_EQ(ReadFile(Pf("CFG/older")), Pf("ISO/v.bin.temp.old") + "\n");
  const std::string saved = IsoFolder;
  IsoFolder = Pf("ISO");
  DeleteOldImages(nullptr);
  IsoFolder = saved;
  EXPECT_FALSE(Exists(Pf("ISO/v.bin.temp.old")));
  EXPECT_TRUE(OwnImage(Pf("ISO/v.bin"), real));
}

// The folder's owner renames root's own files to the name of a paused
// download's .temp (that download's own .temp put away first): another
// item's paused .temp, or another item's finished image. The paused item
// goes on only with the very file it wrote, in one run and after a restart:
// what lies at its name is moved aside and it starts over, so that each
// item records exactly its own bytes.
TEST_F(HostileQueueTest, RootsFilesRenamedToAPausedDownloadsNameAreNeverContinued) {
  struct Case {
    const char* what;
    bool finished;  // the file renamed is the other item's finished image (else its paused .temp)
    std::string ext;
    bool restart;
  };
  const Case cases[] = {
      {"another item's paused .temp, one run", false, ".iso", false},
      {"another item's paused .temp, after a restart", false, ".bin", true},
      {"another item's finished image, one run", true, ".bin", false},
      {"another item's finished image, after a restart", true, ".iso", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(Pf("ISO"))) fs::remove_all(e.path());
    ++n;
    const std::string victim = "v" + std::to_string(n) + c.ext, source = "o" + std::to_string(n) + c.ext;
    std::map<std::string, std::string> bytes;
    for (const std::string& f : {victim, source}) {
      if (c.ext == ".iso") {
        MakeIso(Pf("srv/" + f), 700000 + static_cast<int>(f[0]));
      } else {
        std::string b;
        for (int i = 0; i < 700000; ++i) b += static_cast<char>(f[0] + i % 7);
        WriteFile(Pf("srv/" + f), b);
      }
      bytes[f] = ReadFile(Pf("srv/" + f));
    }
    if (!server_) Serve();
    view_->numdl = 2;
    SoftwarePtr other;
    if (c.finished) {
      other = Queue("av-o" + std::to_string(n), Url("/" + source));
      queue_->StartPauseClick();
      ASSERT_TRUE(loop_.RunUntil(
          [&] { return !other->GetIsoFile().empty() && !queue_->Run().active && queue_->BusyCount() == 0; }, 60000));
      ASSERT_TRUE(OwnImage(Pf("ISO/" + source), bytes[source]));
    }
    SoftwarePtr item = Queue("av-v" + std::to_string(n), Url("/~rate=200000/" + victim));
    if (!c.finished) other = Queue("av-o" + std::to_string(n), Url("/~rate=200000/" + source));
    queue_->StartPauseClick();
    auto grown = [&](const std::string& f) { return fs::exists(Pf("ISO/" + f)) && fs::file_size(Pf("ISO/" + f)) > 100000; };
    ASSERT_TRUE(loop_.RunUntil([&] { return grown(victim + ".temp") && (c.finished || grown(source + ".temp")); }, 30000));
    queue_->StartPauseClick();  // PAUSE
    ASSERT_TRUE(loop_.RunUntil([&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0; }, 20000));
    if (c.restart) {
      queue_->CloseAll(20000);
      queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
      queue_->LoadDownloadList(DownloadQueue::QueueFile());
    }
    const std::string renamed = c.finished ? source : source + ".temp";
    ASSERT_TRUE(NobodyRename(Pf("ISO/" + victim + ".temp"), Pf("ISO/put-away")));
    ASSERT_TRUE(NobodyRename(Pf("ISO/" + renamed), Pf("ISO/" + victim + ".temp")));
    const int done = queue_->Run().done;
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil(
        [&] { return !queue_->Run().active && queue_->Run().done > done && queue_->BusyCount() == 0 &&
                     queue_->Rows().empty(); },
        90000));
    EXPECT_EQ(item->GetIsoFile(), victim);
    EXPECT_TRUE(OwnImage(Pf("ISO/" + victim), bytes[victim]));
    if (!c.finished) {
      EXPECT_EQ(other->GetIsoFile(), source);
      EXPECT_TRUE(OwnImage(Pf("ISO/" + source), bytes[source]));
    }
    EXPECT_TRUE(view_->Reported("Partial file " + Pf("ISO/" + victim + ".temp") + " moved aside as " + victim +
                                ".temp.old: it is not the file this item's download wrote (another file was put at "
                                "its name); the download starts over"));
    EXPECT_NE(ReadFile(Pf("CFG/older")).find(Pf("ISO/" + victim + ".temp.old") + "\n"), std::string::npos);
  }
}

// Two archives of one name holding one image name with different bytes:
// each item records an image of its own, none is superseded.
TEST_F(HostileQueueTest, TwoArchivesHoldingOneImageNameEachKeepTheirOwn) {
  std::map<std::string, std::string> bytes;
  for (const std::string dir : {"one", "two"}) {
    MakeIso(Pf("srv/" + dir + ".iso"), 200000 + static_cast<int>(dir.size()) * 7 + (dir == "two"));
    bytes[dir] = ReadFile(Pf("srv/" + dir + ".iso"));
    fs::create_directories(Pf("src-" + dir));
    fs::copy_file(Pf("srv/" + dir + ".iso"), Pf("src-" + dir + "/image.iso"));
    fs::create_directories(Pf("srv/" + dir));
    Zip(Pf("src-" + dir), "image.iso", Pf("srv/" + dir + "/x.zip"));
  }
  ASSERT_NE(bytes["one"], bytes["two"]);
  Serve();
  view_->numdl = 2;
  SoftwarePtr one = Queue("av-1", Url("/one/x.zip"));
  SoftwarePtr two = Queue("av-2", Url("/two/x.zip"));
  queue_->StartPauseClick();
  RunToEnd(90000);
  EXPECT_EQ(std::set<std::string>({one->GetIsoFile(), two->GetIsoFile()}),
            std::set<std::string>({"image.iso", "image(1).iso"}));
  EXPECT_TRUE(OwnImage(Pf("ISO/" + one->GetIsoFile()), bytes["one"]));
  EXPECT_TRUE(OwnImage(Pf("ISO/" + two->GetIsoFile()), bytes["two"]));
  EXPECT_FALSE(Exists(Pf("ISO/image.iso.old")));
  EXPECT_FALSE(Exists(Pf("CFG/older")));
}

// Twenty items, plain and archived, some whose links end in one name, while
// the folder's owner keeps laying links to root's files at every name a
// download may write or move and swaps the unpack folders for a link to a
// root folder, and renames root's own partial files and finished images to
// the .temp names downloads may go on with: nothing of root's changes, and
// every recorded image is the item's own bytes, or its download failed with
// a reason.
TEST_F(HostileQueueTest, TwentyDownloadsAmongLinksLaidEverywhereSlowTest) {
  struct Item {
    std::string id, link, want;
    SoftwarePtr item;
  };
  std::vector<Item> items;
  std::set<std::string> names;  // the names downloads may give in the folder
  auto add_names = [&](const std::string& base) {
    for (int n = 0; n <= 6; ++n) {
      const std::string f = n == 0 ? base : NumberedFileName(base, n);
      for (const std::string& s : {f, f + ".temp", f + ".old", f + "(2).old", f + ".temp.old"}) names.insert(s);
    }
  };
  for (int i = 0; i < 12; ++i) {
    // Links 0-3 end in same.iso, 4-5 in twin.iso.
    const std::string base = i < 4 ? "same.iso" : i < 6 ? "twin.iso" : "p" + std::to_string(i) + ".iso";
    const std::string dir = "d" + std::to_string(i);
    fs::create_directories(Pf("srv/" + dir));
    MakeIso(Pf("srv/" + dir + "/" + base), 150000 + i * 13);
    items.push_back({"av-" + std::to_string(i), "/" + dir + "/" + base, ReadFile(Pf("srv/" + dir + "/" + base)), {}});
    add_names(base);
  }
  for (int i = 12; i < 20; ++i) {
    // Archives 12-15 are x.zip holding image.iso; 16-19 y<i>.zip holding m<i>.iso.
    const std::string zip = i < 16 ? "x.zip" : "y" + std::to_string(i) + ".zip";
    const std::string member = i < 16 ? "image.iso" : "m" + std::to_string(i) + ".iso";
    const std::string dir = "d" + std::to_string(i);
    fs::create_directories(Pf("srv/" + dir));
    fs::create_directories(Pf("src" + std::to_string(i)));
    MakeIso(Pf("src" + std::to_string(i) + "/" + member), 150000 + i * 13);
    Zip(Pf("src" + std::to_string(i)), member, Pf("srv/" + dir + "/" + zip));
    items.push_back({"av-" + std::to_string(i), "/" + dir + "/" + zip,
                     ReadFile(Pf("src" + std::to_string(i) + "/" + member)), {}});
    add_names(zip);
    add_names(member);
  }
  Serve({"--rate", "1500000"});
  view_->numdl = 5;
  for (Item& it : items) it.item = Queue(it.id, Url(it.link));

  std::atomic<bool> stop{false};
  std::atomic<int> laid{0}, swaps{0}, renames{0};
  std::mutex taken_mu;
  std::set<std::string> taken;  // names of root's files the owner renamed
  std::thread owner([&] {
    const std::string iso = Pf("ISO");
    int round = 0;
    while (!stop) {
      // Links come and go: every other round takes away half of those laid,
      // so that a name is free when a download picks it and a link when it
      // writes or moves there.
      int i = 0;
      for (const std::string& n : names) {
        const std::string at = iso + "/" + n;
        struct stat st;
        if (round % 2 == 0) {
          if (NobodyLink(Pf("root/secret" + std::to_string(round % 3)), at)) ++laid;
        } else if ((i + round / 2) % 2 == 0 && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          ::unlink(at.c_str());
        }
        ++i;
      }
      std::error_code ec;
      // Root's own files change names as well: every few rounds a partial
      // file or a finished image of root's takes the free name of a .temp
      // a download may go on with (as the folder's owner may rename them).
      if (round % 5 == 0) {
        std::vector<std::string> roots, free_temps;
        for (const std::string& n : names) {
          struct stat st;
          if (::lstat((iso + "/" + n).c_str(), &st) != 0) {
            if (n.size() > 5 && n.ends_with(".temp")) free_temps.push_back(n);
          } else if (S_ISREG(st.st_mode) && st.st_uid == 0 && !n.ends_with(".old")) {
            roots.push_back(n);
          }
        }
        if (!roots.empty() && !free_temps.empty()) {
          const std::string& from = roots[static_cast<size_t>(round) % roots.size()];
          const std::string& to = free_temps[static_cast<size_t>(round / 5) % free_temps.size()];
          if (::renameat2(AT_FDCWD, (iso + "/" + from).c_str(), AT_FDCWD, (iso + "/" + to).c_str(),
                          RENAME_NOREPLACE) == 0) {
            ++renames;
            std::lock_guard<std::mutex> lock(taken_mu);
            taken.insert(from);
          }
        }
      }
      for (const auto& e : fs::directory_iterator(iso, ec)) {
        const std::string n = e.path().filename();
        if (n.rfind(".velno-unpack-", 0) != 0 || e.is_symlink()) continue;
        const std::string away = iso + "/stolen" + std::to_string(++round);
        if (::rename((iso + "/" + n).c_str(), away.c_str()) == 0 && NobodyLink(Pf("root/D"), iso + "/" + n)) ++swaps;
      }
      ++round;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  queue_->StartPauseClick();
  RunToEnd(240000);
  stop = true;
  owner.join();
  EXPECT_GT(laid.load(), 0);
  EXPECT_GT(renames.load(), 0);
  ExpectRootUntouched();
  int recorded = 0;
  std::set<std::string> files;
  for (const Item& it : items) {
    SCOPED_TRACE(it.id + " " + it.link);
    const std::string file = it.item->GetIsoFile();
    if (file.empty()) continue;
    ++recorded;
    EXPECT_TRUE(files.insert(file).second) << file << " recorded twice";
    if (taken.count(file) && !OwnImage(Pf("ISO/" + file), it.want)) {
      // The owner renamed the image after it was recorded: its bytes are
      // still a plain file of root's in the folder, under whatever name,
      // never continued by a download.
      bool found = false;
      for (const auto& e : fs::directory_iterator(Pf("ISO"))) {
        struct stat st;
        found = found || (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                          ReadFile(e.path()) == it.want);
      }
      EXPECT_TRUE(found) << file << " was renamed and its bytes are found nowhere whole";
      continue;
    }
    EXPECT_TRUE(OwnImage(Pf("ISO/" + file), it.want));
  }
  // Each download that recorded nothing said why.
  int reasons = 0;
  for (const std::string& r : view_->report)
    reasons += r.find("terminate with error") != std::string::npos || r.find("corrupted") != std::string::npos ||
               r.find(" not downloaded: ") != std::string::npos;
  EXPECT_GE(reasons, 20 - recorded) << "recorded " << recorded;
  EXPECT_GT(recorded, 0);
  const std::string log = TodaysLog();
  size_t temps_aside = 0;
  for (size_t at = 0; (at = log.find("is not gone on with", at)) != std::string::npos; ++at) ++temps_aside;
  std::cout << "recorded " << recorded << " of 20; links laid " << laid << ", unpack folders swapped " << swaps
            << ", root's files renamed " << renames << ", partial files moved aside " << temps_aside << "\n";
}

// The image folder is nobody's link to a folder of root's: one nobody may
// read but not write (0755, its image 0644) or one closed to him. Root
// writes into it only where nobody could himself, so the download is refused
// with the reason in the report and root's folder stays as it was.
TEST_F(HostileFolderTest, AnImageFolderLinkedToARootFolderItsOwnerMayNotWriteIsRefused) {
  MakeIso(Pf("srv/s.iso"));
  Serve();
  ASSERT_EQ(::chmod(Pf("").c_str(), 0755), 0);
  WriteFile(Pf("open/s.iso"), "root's image, readable by all\n");
  ASSERT_EQ(::chmod(Pf("open/s.iso").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Pf("open").c_str(), 0755), 0);
  const std::map<std::string, std::string> open_before = TreePrint(Pf("open"));
  const struct {
    const char* what;
    std::string target, reason;
  } cases[] = {
      {"root's folder nobody may read", Pf("open"), "which the account nobody may not write into"},
      {"root's closed folder", Pf("root/D/out"), "which the account nobody may not"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = Pf("ISO/linked" + std::to_string(++n));
    ASSERT_TRUE(NobodyLink(c.target, link));
    RecordingHost host;
    RunThread(MakeItem("av-" + std::to_string(n), "Linked", Url("/s.iso")), host, 0,
              [&](TDownload::Settings& s) { s.folder = link; });
    EXPECT_EQ(host.Count("ended"), 0);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_NE(host.reports.back().find(c.reason), std::string::npos) << host.reports.back();
    EXPECT_EQ(TreePrint(Pf("open")), open_before);
    ExpectRootUntouched();
  }
}

// The inodes in use on folder's file system.
uint64_t UsedInodes(const std::string& folder) {
  struct statvfs v;
  return ::statvfs(folder.c_str(), &v) == 0 ? v.f_files - v.f_ffree : 0;
}

// A file system that keeps no generation number, for the generation reader.
bool NoGeneration(int, uint32_t*) { return false; }

// On a disk that keeps no birth time the folder's owner deletes a
// paused item's .temp, the next download is given that inode again, and he
// renames its finished image to the paused item's .temp. The inode's
// generation number tells the two apart, in one run and after a restart;
// where the file system keeps no generation number either, the record can
// tell nothing apart and the .temp is never gone on with in his folder.
// Either way the paused item's .temp is moved aside with the reason and the
// item records exactly its own bytes.
TEST_F(HostileQueueTest, AnInodeGivenOutAgainOnADiskWithoutBirthTimesIsNeverContinued) {
  NoBirthTimeDisk disk(Pf("ISO"), Pf("disk.img"));
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  ASSERT_EQ(::chown(Pf("ISO").c_str(), kNobody, kNobody), 0);
  const std::string other_moved =
      "it is not the file this item's download wrote (another file was put at its name)";
  const std::string nothing_told = "its file system keeps no birth time or generation number, so no record tells it "
                                   "from another file put at its name, and another account can change the folder";
  const struct {
    const char* what;
    bool generation, restart;
    std::string reason;
  } cases[] = {
      {"generation numbers, one run", true, false, other_moved},
      {"generation numbers, after a restart", true, true, other_moved},
      {"no generation numbers, one run", false, false, nothing_told},
      {"no generation numbers, after a restart", false, true, nothing_told},
  };
  struct ReaderBack {
    ~ReaderBack() { file_generation_reader = ReadGenerationNumber; }
  } reader_back;
  Serve();
  view_->numdl = 1;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_generation_reader = c.generation ? ReadGenerationNumber : NoGeneration;
    for (const auto& e : fs::directory_iterator(Pf("ISO")))
      if (e.path().filename() != "lost+found") fs::remove_all(e.path());
    const uint64_t inodes_used = UsedInodes(Pf("ISO"));
    ++n;
    const std::string victim = "v" + std::to_string(n) + ".bin", source = "o" + std::to_string(n) + ".bin";
    WriteFile(Pf("srv/" + victim), PatternBytes(400000, 3 + n));
    WriteFile(Pf("srv/" + source), PatternBytes(100000, 7 + n));
    SoftwarePtr item = Queue("av-v" + std::to_string(n), Url("/~rate=150000/" + victim));
    queue_->StartPauseClick();
    const std::string temp = Pf("ISO/" + victim + ".temp");
    ASSERT_TRUE(loop_.RunUntil([&] { return fs::exists(temp) && fs::file_size(temp) > 60000; }, 30000));
    queue_->StartPauseClick();  // PAUSE
    // Every thread has let its .temp go: deleted, its inode is free at once.
    ASSERT_TRUE(loop_.RunUntil(
        [&] { return CountWget(Pf("ISO")) == 0 && queue_->BusyCount() == 0 && registry_.RunningTotal() == 0; },
        20000));
    struct stat paused;
    ASSERT_EQ(::stat(temp.c_str(), &paused), 0);
    // Another item downloads into the inode the paused .temp had.
    ASSERT_TRUE(AsNobody([&] { return ::unlink(temp.c_str()) == 0; }));
    // Its inode is free once the last process that had it open has let it go.
    ASSERT_TRUE(loop_.RunUntil([&] { return UsedInodes(Pf("ISO")) == inodes_used; }, 10000));
    RecordingHost host;
    host.on_partial_taken = [&] {
      struct stat st;
      EXPECT_EQ(::stat(Pf("ISO/" + source + ".temp").c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, paused.st_ino) << "the inode was not given out again";
    };
    RunThread(MakeItem("av-o" + std::to_string(n), "Other", Url("/" + source)), host);
    ASSERT_TRUE(OwnImage(Pf("ISO/" + source), ReadFile(Pf("srv/" + source))));
    ASSERT_TRUE(NobodyRename(Pf("ISO/" + source), temp));
    if (c.restart) {
      queue_->CloseAll(20000);
      queue_ = std::make_unique<DownloadQueue>(catalogue_, &online_, *view_, loop_, registry_);
      queue_->LoadDownloadList(DownloadQueue::QueueFile());
    }
    const int done = queue_->Run().done;
    queue_->StartPauseClick();
    ASSERT_TRUE(loop_.RunUntil(
        [&] { return !queue_->Run().active && queue_->Run().done > done && queue_->BusyCount() == 0 &&
                     queue_->Rows().empty(); },
        60000));
    EXPECT_EQ(item->GetIsoFile(), victim);
    EXPECT_TRUE(OwnImage(Pf("ISO/" + victim), ReadFile(Pf("srv/" + victim))));
    EXPECT_TRUE(view_->Reported("Partial file " + temp + " moved aside as " + victim + ".temp.old: " + c.reason +
                                "; the download starts over"));
    EXPECT_TRUE(ReadFile(temp + ".old") == ReadFile(Pf("srv/" + source))) << "what was moved aside is not the other image";
  }
}

}  // namespace
}  // namespace velno::test
