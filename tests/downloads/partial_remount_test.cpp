// A paused download's partial file is known by what stays when its disk is
// mounted again (the file system's id, the inode, its birth time and
// generation number), not by the device number, which changes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "download_harness.h"
#include "downloads/download_thread.h"
#include "downloads/partial_files.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

TEST(PartialIdentityTest, TheFileSystemIsKnownByItsIdWhateverItsDevice) {
  PartialIdentity rec;
  rec.known = true;
  rec.dev = (7ull << 32) | 0;
  rec.ino = 12;
  rec.has_born = true;
  rec.born_sec = 1797500000;
  rec.born_nsec = 5;
  rec.has_generation = true;
  rec.generation = 99;
  rec.has_fsid = true;
  rec.fsid = 0x1234;
  auto with = [&](auto change) {
    PartialIdentity f = rec;
    change(f);
    return f;
  };
  auto older = with([](PartialIdentity& f) { f.has_fsid = false, f.fsid = 0; });  // a record written before the id was kept
  auto plain = with([](PartialIdentity& f) { f.has_born = false, f.born_sec = 0, f.born_nsec = 0, f.has_generation = false; });
  const struct {
    const char* what;
    PartialIdentity record, found;
    bool same;
  } cases[] = {
      {"the same", rec, rec, true},
      {"another device, the same file system", rec, with([](PartialIdentity& f) { f.dev = (7ull << 32) | 1; }), true},
      {"another file system at the same device", rec, with([](PartialIdentity& f) { f.fsid = 0x4321; }), false},
      {"another device and file system", rec,
       with([](PartialIdentity& f) { f.dev = (7ull << 32) | 1, f.fsid = 0x4321; }), false},
      {"another inode", rec, with([](PartialIdentity& f) { f.ino = 13; }), false},
      {"another generation", rec, with([](PartialIdentity& f) { f.generation = 100; }), false},
      {"another birth time", rec, with([](PartialIdentity& f) { f.born_nsec = 6; }), false},
      {"an older record, the same device", older, rec, true},
      {"an older record, another device", older, with([](PartialIdentity& f) { f.dev = (7ull << 32) | 1; }), false},
      {"nothing that tells the file apart, another device", plain,
       with([](PartialIdentity& f) { f.dev = (7ull << 32) | 1, f.has_born = false, f.born_sec = 0, f.born_nsec = 0, f.has_generation = false; }),
       false},
      {"a file system that gives no id, another device", rec,
       with([](PartialIdentity& f) { f.dev = (7ull << 32) | 1, f.has_fsid = false, f.fsid = 0; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.record.Matches(c.found), c.same);
  }
}

// The record keeps the file system's id and what the server said of the
// file, and reads them back; an older record (without them) is still read.
TEST(PartialIdentityTest, TheRecordKeepsTheFileSystemAndTheServersWord) {
  const std::string dir = fs::temp_directory_path() / ("velno-partials-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WriteFile(dir + "/x.iso.temp", "part");
  const std::string store = dir + "/d_partial.xml";
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const PartialIdentity id = PartialIdentity::At(dirfd, "x.iso.temp");
  ::close(dirfd);
  ASSERT_TRUE(id.known);
  PartialSource src;
  src.known = true;
  src.total = 800000;
  src.etag = "\"5f-a1\"";
  src.modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  {
    PartialFiles p(store);
    p.Set("av-1", dir, "x.iso", id);
    p.SetSource("av-1", dir, "x.iso", src);
    // A validator that is no printable ASCII is never kept.
    PartialSource odd = src;
    odd.etag = "\"a\nb\"";
    p.SetSource("av-1", dir, "x.iso", odd);
    EXPECT_EQ(p.SourceOf("av-1", dir, "x.iso").etag, "");
    p.SetSource("av-1", dir, "x.iso", src);
    // The same file seen from another device keeps what the server said.
    PartialIdentity moved = id;
    moved.dev ^= 1;
    if (id.has_fsid && id.Distinct()) {
      p.Set("av-1", dir, "x.iso", moved);
      EXPECT_EQ(p.SourceOf("av-1", dir, "x.iso"), src);
      p.Set("av-1", dir, "x.iso", id);
    }
  }
  PartialFiles again(store);
  EXPECT_EQ(again.IdentityOf("av-1", dir, "x.iso"), id);
  EXPECT_EQ(again.SourceOf("av-1", dir, "x.iso"), src);
  // Another file at the name: what the server said of the older one goes.
  PartialIdentity other = id;
  other.ino += 1;
  again.Set("av-1", dir, "x.iso", other);
  EXPECT_FALSE(again.SourceOf("av-1", dir, "x.iso").known);
  fs::remove_all(dir);
}

class PartialRemountTest : public DownloadTestBase {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(Pf("ISO").c_str(), MNT_DETACH);
    for (const std::string& loop : loops_) RunProcess("losetup", {"-d", loop});
    DownloadTestBase::TearDown();
  }
  std::string Attach(const std::string& image) {
    ProcessResult r = RunProcess("losetup", {"--find", "--show", image});
    std::string dev = Trim(r.output);
    if (r.exit_code == 0 && !dev.empty()) loops_.push_back(dev);
    return r.exit_code == 0 ? dev : "";
  }
  // A download of item whose thread the test stops once its .temp holds more
  // than pause_at bytes (0: runs to its end).
  void Download(const SoftwarePtr& item, RecordingHost& host, const TDownload::Settings& base, int64_t pause_at) {
    auto run = std::make_shared<DownloadRun>();
    run->active = true;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto t = std::make_shared<TDownload>(item, base, flag, run, host, loop_);
    t->Start(registry_);
    const std::string temp = base.folder + "/" + base.file + ".temp";
    if (pause_at > 0) {
      ASSERT_TRUE(loop_.RunUntil([&] { return fs::exists(temp) && static_cast<int64_t>(fs::file_size(temp)) > pause_at; },
                                 30000));
      *flag = false;
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return t->Ended(); }, 60000)) << "the download did not end";
  }
  std::vector<std::string> loops_;
  bool mounted_ = false;
};

// Two items paused on an ext4 disk; the disk unmounted, and mounted again on
// another loop device: the first goes on with its partial file from its
// length, to the very bytes; another item's partial file renamed to the
// second one's name is still moved aside, and the second starts over.
TEST_F(PartialRemountTest, APausedFileGoesOnAfterItsDiskIsMountedAgainSlowTest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string image = Pf("disk.img");
  {
    std::ofstream(image).close();
    fs::resize_file(image, 64 << 20);
  }
  ProcessResult mk = RunProcess("mkfs.ext4", {"-q", "-F", image});
  ASSERT_EQ(mk.exit_code, 0) << mk.errors;
  const std::string first = Attach(image);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::mount(first.c_str(), Pf("ISO").c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
  mounted_ = true;
  const std::string a = PatternBytes(900000, 3), b = PatternBytes(900000, 5);
  WriteFile(Pf("srv/a.bin"), a);
  WriteFile(Pf("srv/b.bin"), b);
  Serve();
  struct Item {
    SoftwarePtr item;
    RecordingHost host;
    TDownload::Settings settings;
  } items[2];
  const char* names[] = {"a.bin", "b.bin"};
  for (int i = 0; i < 2; ++i) {
    items[i].item = MakeItem("av-" + std::to_string(i), "Item", Url(std::string("/~rate=600000/") + names[i]));
    items[i].settings.folder = Pf("ISO");
    items[i].settings.file = names[i];
    Download(items[i].item, items[i].host, items[i].settings, 100000);
    ASSERT_TRUE(Exists(Pf(std::string("ISO/") + names[i] + ".temp")));
    ASSERT_TRUE(items[i].host.partial.known);
    items[i].settings.partial = items[i].host.partial;
    items[i].settings.source = items[i].host.source;
  }
  const int64_t paused = static_cast<int64_t>(fs::file_size(Pf("ISO/a.bin.temp")));
  // Mounted again, on another loop device: the first stays attached.
  ASSERT_EQ(::umount2(Pf("ISO").c_str(), 0), 0);
  mounted_ = false;
  const std::string second = Attach(image);
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  ASSERT_EQ(::mount(second.c_str(), Pf("ISO").c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
  mounted_ = true;
  struct stat st;
  ASSERT_EQ(::stat(Pf("ISO/a.bin.temp").c_str(), &st), 0);
  ASSERT_NE(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(::makedev(items[0].settings.partial.dev >> 32,
                                                                               items[0].settings.partial.dev & 0xffffffff)));
  // Another item's partial file at the second item's name.
  fs::rename(Pf("ISO/b.bin.temp"), Pf("ISO/b.keep"));
  WriteFile(Pf("ISO/c.bin.temp"), std::string(50000, 'c'));
  fs::rename(Pf("ISO/c.bin.temp"), Pf("ISO/b.bin.temp"));
  const int before = Requests("a.bin");
  for (Item& it : items) {
    it.host = RecordingHost{};
    Download(it.item, it.host, it.settings, 0);
    EXPECT_EQ(it.host.Count("ended"), 1);
  }
  EXPECT_EQ(ReadFile(Pf("ISO/a.bin")), a);
  EXPECT_EQ(Requests("a.bin") - before, 1);
  const std::vector<std::string> log = server_->LogLines();
  bool ranged = false;
  for (const std::string& l : log)
    ranged = ranged || (l.find("/a.bin") != std::string::npos &&
                        l.find("\"bytes=" + std::to_string(paused - 4096) + "-\"") != std::string::npos);
  EXPECT_TRUE(ranged) << "the resume did not go on from " << paused;
  EXPECT_EQ(ReadFile(Pf("ISO/b.bin")), b);
  EXPECT_EQ(ReadFile(Pf("ISO/b.bin.temp.old")), std::string(50000, 'c'));
  bool moved = false;
  for (const std::string& r : items[1].host.reports)
    moved = moved || r.find("it is not the file this item's download wrote") != std::string::npos;
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace velno::test
