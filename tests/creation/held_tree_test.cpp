// The temporary folder the user chose may be another account's. The tree the
// job assembles there and the tools read is a folder only root can change,
// held by the job: names swapped in the chosen folder while genisoimage or
// the copy onto the drive reads the tree never lead them to root's files, and
// a folder of the tree's name that is not the job's own is never used.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/housekeeping.h"
#include "create_fixture.h"
#include "creation/create_fs.h"
#include "creation/create_job.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// Root's bytes and the item's are of one length, so that a file read in the
// other's place is read whole.
constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-7d21e9-quokka";
constexpr const char* kItemMark = "ITEM-OWN-BYTES-52ac0f-quokkas";
constexpr int kFiles = 8;

std::string Nth(int n) { return "z0" + std::to_string(n); }

class HeldTreeTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    // Root's folder and files, which no one else may read.
    secret_ = Pf("rootonly");
    for (int n = 0; n < kFiles; ++n) WriteFile(secret_ + "/" + Nth(n), kSecretMark);
    for (int n = 0; n < kFiles; ++n) ASSERT_EQ(::chmod((secret_ + "/" + Nth(n)).c_str(), 0600), 0);
    ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
    // nobody's folder: links named as the item's files to root's files, and
    // a link named as the item's sub-folder to root's folder.
    evil_ = Pf("evil");
    fs::create_directories(evil_);
    Chown(evil_);
    for (int n = 0; n < kFiles; ++n) NobodysLink(secret_ + "/" + Nth(n), evil_ + "/" + Nth(n));
    NobodysLink(secret_, evil_ + "/sub");
    // nobody's stand-in for the job's tree: its quokka is his folder above.
    fs::create_directories(Pf("eviltree"));
    Chown(Pf("eviltree"));
    NobodysLink(evil_, Pf("eviltree/quokka"));
    // The item: quokka/z0n and quokka/sub/z0n.
    const std::string stage = Pf("stage");
    for (int n = 0; n < kFiles; ++n) {
      WriteFile(stage + "/quokka/" + Nth(n), kItemMark);
      WriteFile(stage + "/quokka/sub/" + Nth(n), kItemMark);
    }
    ASSERT_NO_FATAL_FAILURE(Pack(stage, "quokka", Pf("quokka.7z")));
    fs::remove_all(stage);
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
  }

  // The chosen temporary folder, VELNO's (marked) and nobody's.
  void NobodysTemp() {
    fs::remove_all(Pf("Temp"));
    ASSERT_TRUE(MakeTempFolder(Pf("Temp")));
    Chown(Pf("Temp"));
  }

  void Prepare(CreationJob& job, bool usb) {
    job.Mode = usb ? "USB" : "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = usb ? "" : Pf("out.iso");
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([this](const LogLine& t) { report_ += t.text() + "\n"; });
    if (usb) {
      job.MountPoint = drive_;
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.PartitionUSB = disk_ + "1";
    }
    auto item = Item("s-lnx-quokka", "Quokka", "ZAM_LNX.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile("quokka.7z");
    AddRule(*item, "Extract", "x|quokka");
    job.Items.push_back(item);
  }

  void Fresh() {
    fs::remove(Pf("out.iso"));
    if (fs::exists(drive_))
      for (const auto& e : fs::directory_iterator(drive_)) fs::remove_all(e.path());
    report_.clear();
  }

  bool OutputHolds(const std::string& mark) { return Holds(Pf("out.iso"), mark) || Holds(drive_, mark); }

  void RootFilesUnchanged() {
    for (int n = 0; n < kFiles; ++n) {
      const std::string file = secret_ + "/" + Nth(n);
      EXPECT_EQ(ReadFile(file), kSecretMark) << file;
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
      EXPECT_EQ(st.st_uid, 0u) << file;
    }
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string secret_, evil_, drive_, disk_, report_;
};

// While genisoimage reads the tree (Create ISO), or the job copies it onto
// the drive (Create USB), nobody keeps exchanging the job's tree in his
// temporary folder (root's folder, which he may rename there) with his link
// to a folder of his own, whose quokka leads through his links to root's
// files; he puts the tree back before the job looks at it again. The swaps
// are counted: each case makes some. Nothing of root's reaches the image or
// the drive, root's files stay as they were, and the job is built from the
// item's own files.
TEST_F(HeldTreeTest, NamesSwappedInTheChosenFolderNeverLeadTheToolsToRootsFiles) {
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  const struct {
    bool usb;
    const char* start;  // the swaps run from this step (the copy: from its first file)
    const char* stop;   // up to this one, where quokka is back in its place
  } cases[] = {
      {false, "image build: genisoimage", "image build: tree check"},
      {true, "copy onto the drive", ".disk/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usb ? "Create USB" : "Create ISO");
    ASSERT_NO_FATAL_FAILURE(NobodysTemp());
    Fresh();
    const std::string tree = Pf(std::string("Temp/") + create::kOwnTreeName), swapped = Pf("Temp/tree-link");
    std::unique_ptr<Swapper> swapper;
    bool started = false;
    auto start = [&] {
      if (started) return;
      started = true;
      // The rest of nobody's stand-in is a copy of the tree as it is now, so
      // that a by-path open meets a file at every name the job copies.
      fs::remove_all(Pf("mirror"));
      fs::copy(tree, Pf("mirror"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      for (const auto& e : fs::directory_iterator(tree))
        if (e.path().filename() != "quokka" && !fs::exists(Pf("eviltree") / e.path().filename()))
          NobodysLink(Pf("mirror") / e.path().filename(), Pf("eviltree") / e.path().filename());
      NobodysLink(Pf("eviltree"), swapped);
      swapper = std::make_unique<Swapper>(tree, swapped);
      // The step goes on once the exchanges have begun.
      while (swapper->Swaps() == 0) std::this_thread::yield();
    };
    long swaps = 0;
    auto put_back = [&] {
      if (!swapper) return;
      swaps += swapper->Swaps();
      swapper.reset();
      struct stat st {};
      if (::lstat(tree.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    };
    {
      CreationJob job;
      Prepare(job, c.usb);
      bool copying = false;
      job.AtStep = [&](const std::string& point) {
        if (point == c.start && !c.usb) start();
        if (point == c.start) copying = true;
        if (point == c.stop) {
          copying = false;
          put_back();
        }
      };
      // The copy onto the drive names each file as it starts it, once its look at the tree is done.
      job.OnStatus.Bind([&](const std::string&) {
        if (copying && c.usb) start();
      });
      job.Execute();
      put_back();
      EXPECT_TRUE(started);
      EXPECT_GT(swaps, 0);
      EXPECT_FALSE(OutputHolds(kSecretMark)) << "root's bytes reached the output after " << swaps << " swaps";
      EXPECT_TRUE(job.Built) << job.Failure();
    }
    RootFilesUnchanged();
    if (c.usb) {
      for (int n = 0; n < kFiles; ++n) {
        EXPECT_EQ(ReadFile(drive_ + "/quokka/" + Nth(n)), kItemMark);
        EXPECT_EQ(ReadFile(drive_ + "/quokka/sub/" + Nth(n)), kItemMark);
      }
    } else {
      EXPECT_TRUE(Holds(Pf("out.iso"), kItemMark));
    }
    // The tree the job left is its own: root's, closed to everyone else.
    struct stat st {};
    const std::string own = Pf(std::string("Temp/") + create::kOwnTreeName);
    EXPECT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(ReadFile(own + "/quokka/z00"), kItemMark);
  }
}

// A later job finds the tree's folder by its name in the chosen folder. There
// nobody put, while the job emptied his folder, a link to root's folder or a
// folder of his own holding links to root's files: the job uses neither and
// stops before it writes, naming the folder; nothing of root's reaches the
// image or the drive, and root's files stay as they were.
TEST_F(HeldTreeTest, AFolderOfTheTreesNameThatIsNotTheJobsOwnIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  const std::string own = Pf(std::string("Temp/") + create::kOwnTreeName);
  const struct {
    const char* name;
    std::function<void()> lay;
    const char* refusal;
  } forms[] = {
      {"nobody's link to root's folder", [&] { NobodysLink(secret_, own); }, "a link or no folder"},
      {"nobody's folder of links to root's files",
       [&] {
         fs::create_directories(own + "/quokka");
         for (int n = 0; n < kFiles; ++n) NobodysLink(secret_ + "/" + Nth(n), own + "/quokka/" + Nth(n));
         NobodysLink(secret_ + "/" + Nth(0), own + "/" + Nth(0));
         Chown(own + "/quokka");
         Chown(own);
       },
       "a folder of the user 65534"},
  };
  for (const bool usb : {false, true}) {
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(usb ? "Create USB, " : "Create ISO, ") + f.name);
      ASSERT_NO_FATAL_FAILURE(NobodysTemp());
      Fresh();
      // A folder of his that the emptying walks into: meanwhile he lays the tree's name.
      fs::create_directories(Pf("Temp/old"));
      Chown(Pf("Temp/old"));
      bool laid = false;
      SetEmptyFolderProbe([&](const std::string&) {
        if (laid) return;
        laid = true;
        f.lay();
      });
      CreationJob job;
      Prepare(job, usb);
      job.Execute();
      SetEmptyFolderProbe(nullptr);
      ASSERT_TRUE(laid);
      EXPECT_FALSE(job.Built);
      EXPECT_NE(job.Failure().find("the temporary folder " + Pf("Temp") + " holds " + create::kOwnTreeName +
                                   ", which is " + f.refusal + ", not the job's own folder; nothing was written"),
                std::string::npos)
          << job.Failure();
      EXPECT_FALSE(OutputHolds(kSecretMark));
      EXPECT_FALSE(Exists(Pf("out.iso")));
      RootFilesUnchanged();
      EXPECT_FALSE(Exists(secret_ + "/quokka"));
      EXPECT_FALSE(Exists(secret_ + "/VELNO"));
      EXPECT_FALSE(Exists(secret_ + "/" + create::kJobTreeMarkerName));
    }
  }
}

}  // namespace
}  // namespace velno::test
