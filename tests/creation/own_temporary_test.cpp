// The image and the job's temporary places, in folders that another user
// owns: the image folder and TMPDIR are nobody's, who puts links to places
// only root may use and swaps names while the job runs. The job writes the
// image only into the file it made and holds, through the folder it walked
// and holds; every temporary place lies in one folder of the job's own, so
// no root-only file is written, deleted or read into the output.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "create_fixture.h"
#include "creation/create_job.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-7d31c9";
constexpr const char* kImageMark = "the-users-own-image-93fe";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class OwnTemporaryTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    // A folder only root may use, with root's image of the output's name.
    secret_ = Pf("rootonly");
    WriteFile(secret_ + "/out.iso", std::string(kSecretMark) + " image\n");
    // Root's archive of the name of the user's, holding a root-only file.
    WriteFile(Pf("secretstage/good.txt"), std::string(kSecretMark) + " archive\n");
    Pack(Pf("secretstage"), "good.txt", secret_ + "/plain.7z");
    ASSERT_EQ(::chmod((secret_ + "/out.iso").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
    secret_digest_ = TreeDigest(secret_);
    images_ = Pf("images");
    fs::create_directories(images_);
    Chown(images_);
    tmp_ = Pf("tmp");
    fs::create_directories(tmp_);
    Chown(tmp_);
  }

  void Prepare(CreationJob& job, const std::string& iso) {
    job.Mode = "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = iso;
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([this](const LogLine& t) { report_ += t.text() + "\n"; });
  }

  void Fresh() {
    fs::remove_all(Pf("Temp"));
    report_.clear();
  }

  // An item whose image, nobody's plain.7z in his image folder, holds one
  // file marked as the user's.
  SoftwarePtr PlainItem() {
    WriteFile(Pf("stage/good.txt"), std::string(kImageMark) + "\n");
    if (!Exists(images_ + "/plain.7z")) {
      Pack(Pf("stage"), "good.txt", images_ + "/plain.7z");
      Chown(images_ + "/plain.7z");
    }
    auto item = Item("s-lnx-plain", "Plain", "ZAM_LNX.xml");
    item->SetPathIso(images_ + "/");
    item->SetIsoFile("plain.7z");
    AddRule(*item, "Extract", "x|*");
    return item;
  }

  // A hybrid image: nobody's hybrid.img holding inner.iso, unpacked in the
  // job's folder and extracted from there.
  SoftwarePtr HybridItem() {
    auto item = CreationTest::HybridItem(images_, kImageMark, derived_);
    Chown(images_ + "/hybrid.img");
    return item;
  }

  // Root's folder as it was, and none of its bytes in the tree or the image.
  void ExpectRootsFolderUntouched(const std::string& iso) {
    EXPECT_EQ(TreeDigest(secret_), secret_digest_);
    EXPECT_EQ(ModeOf(secret_ + "/out.iso"), 0600u);
    EXPECT_EQ(ModeOf(secret_), 0700u);
    EXPECT_FALSE(Holds(Pf("Temp"), kSecretMark));
    EXPECT_FALSE(Holds(iso, kSecretMark));
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string secret_, secret_digest_, images_, tmp_, report_;
};

// nobody replaces the partial image (".out.iso.part-*", made by the job in
// his image folder) with his link to root's 0600 file, as genisoimage starts
// or as the image is about to take its name: root's file keeps its bytes and
// its mode, the link never becomes the image, and the job fails saying so.
TEST_F(OwnTemporaryTest, APartialImageReplacedByALinkIsNeverWrittenThrough) {
  const std::string iso = images_ + "/out.iso";
  for (const char* point : {"image build: genisoimage", "image build: rename"}) {
    SCOPED_TRACE(point);
    Fresh();
    fs::remove(iso);
    for (const std::string& n : NamesIn(images_))
      if (n.rfind(".out.iso.part-", 0) == 0) fs::remove(images_ + "/" + n);
    CreationJob job;
    Prepare(job, iso);
    int replaced = 0;
    job.AtStep = [&](const std::string& at) {
      if (at != point) return;
      for (const std::string& n : NamesIn(images_)) {
        if (n.rfind(".out.iso.part-", 0) != 0) continue;
        fs::remove(images_ + "/" + n);
        NobodysLink(secret_ + "/out.iso", images_ + "/" + n);
        ++replaced;
      }
    };
    job.Execute();
    ASSERT_EQ(replaced, 1);
    ExpectRootsFolderUntouched(iso);
    EXPECT_FALSE(job.Built);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(iso))) << "the link became the image";
    EXPECT_NE(report_.find("another account changed"), std::string::npos) << report_;
  }
}

// The image folder that the user chose is nobody's link to root's folder:
// the job stops before it writes, with the reason in its report. The image
// folder swapped for such a link while the job runs: the image is built in
// the folder the job walked at its start, root's image of the name stays.
TEST_F(OwnTemporaryTest, AnImageFolderLinkedToRootsFolderIsNeverWrittenThrough) {
  NobodysLink(secret_, images_ + "/linked");
  {
    Fresh();
    CreationJob job;
    Prepare(job, images_ + "/linked/out.iso");
    job.Items.push_back(PlainItem());
    job.Execute();
    EXPECT_FALSE(job.Built);
    EXPECT_NE(job.Failure().find("is refused"), std::string::npos) << job.Failure();
    EXPECT_NE(report_.find("which the account nobody may not write into"), std::string::npos) << report_;
    EXPECT_FALSE(Exists(Pf("Temp/good.txt"))) << "the job went on";
    ExpectRootsFolderUntouched(Pf("Temp"));
  }
  {
    Fresh();
    CreationJob job;
    const std::string out = images_ + "/out";
    fs::create_directories(out);
    Chown(out);
    Prepare(job, out + "/out.iso");
    job.Items.push_back(PlainItem());
    job.AtStep = [&](const std::string& at) {
      if (at != "boot menus") return;
      fs::rename(out, out + ".real");
      NobodysLink(secret_, out);
    };
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure();
    ExpectRootsFolderUntouched(out + ".real/out.iso");
    EXPECT_TRUE(Holds(out + ".real/out.iso", kImageMark));
  }
}

// The image folder is nobody's link to root's folder W that nobody may read
// but not write (0755, its image of the output's name 0644): root writes
// there only where nobody could himself, so the job stops before it writes,
// W's image keeps its bytes and mode, and the job is not told built.
TEST_F(OwnTemporaryTest, AnImageFolderLinkedToRootsFolderItsOwnerMayOnlyReadIsRefused) {
  const std::string w = Pf("rootopen");
  WriteFile(w + "/out.iso", std::string(kSecretMark) + " readable image\n");
  ASSERT_EQ(::chmod((w + "/out.iso").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
  const std::vector<std::string> before = TreeLines(w);
  NobodysLink(w, images_ + "/linked");
  Fresh();
  CreationJob job;
  Prepare(job, images_ + "/linked/out.iso");
  job.Items.push_back(PlainItem());
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_NE(job.Failure().find("is refused: it is a link to " + w + ", which the account nobody may not write into"),
            std::string::npos)
      << job.Failure();
  EXPECT_NE(report_.find("which the account nobody may not write into"), std::string::npos) << report_;
  EXPECT_FALSE(Exists(Pf("Temp/good.txt"))) << "the job went on";
  EXPECT_EQ(TreeChange(before, TreeLines(w)), "");
  EXPECT_EQ(ModeOf(w + "/out.iso"), 0644u);
  EXPECT_EQ(NamesIn(w), std::vector<std::string>{"out.iso"});
  ExpectRootsFolderUntouched(Pf("Temp"));
}

// TMPDIR is nobody's link to root's folder, one only root may use or one
// nobody may read but not write: the job makes nothing there (the link rule
// refuses it), not even while it works, and the image, whose list has no
// place, is not built, the report saying why.
TEST_F(OwnTemporaryTest, ATemporaryFolderLinkedToRootsFolderTakesNothing) {
  // Q closed to nobody, and Q that he may read but not write, holding root's
  // folder of a job folder's name (0700), which stays.
  for (const mode_t mode : {0700, 0755}) {
    SCOPED_TRACE(mode == 0700 ? "Q of mode 0700" : "Q of mode 0755");
    const std::string q = Pf(mode == 0700 ? "rootq" : "rootq-open");
    const std::string link = tmp_ + (mode == 0700 ? "/link" : "/link-open");
    fs::create_directories(q);
    if (mode == 0755) {
      fs::create_directories(q + "/velno-job-rootkeep");
      WriteFile(q + "/velno-job-rootkeep/file", std::string(kSecretMark) + " kept\n");
      ASSERT_EQ(::chmod((q + "/velno-job-rootkeep").c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(q.c_str(), mode), 0);
    const std::vector<std::string> laid = NamesIn(q);
    NobodysLink(q, link);
    EnvVar tmpdir("TMPDIR", link.c_str());
    Fresh();
    CreationJob job;
    Prepare(job, images_ + "/out.iso");
    job.Items.push_back(HybridItem());
    job.Items.push_back(PlainItem());
    std::vector<std::string> seen;
    job.AtStep = [&](const std::string& at) {
      if (at == "boot menus" || at == "image build") seen.push_back(at + ": " + std::to_string(NamesIn(q).size()));
    };
    job.Execute();
    const std::string count = std::to_string(laid.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"boot menus: " + count, "image build: " + count}));
    EXPECT_FALSE(job.Built);
    EXPECT_NE(report_.find("the temporary folder " + link + " is refused"), std::string::npos) << report_;
    EXPECT_NE(report_.find("which the account nobody may not"), std::string::npos) << report_;
    EXPECT_EQ(NamesIn(q), laid);
    EXPECT_EQ(ModeOf(q), mode);
    if (mode == 0755) {
      EXPECT_EQ(ReadFile(q + "/velno-job-rootkeep/file"), std::string(kSecretMark) + " kept\n");
    }
    ExpectRootsFolderUntouched(images_ + "/out.iso");
  }
}

// While the job extracts, nobody watches his TMPDIR and, for each new
// "velno-*" there, moves it aside and puts in its place his link to root's
// folder, or a folder of his holding a link, named as the image, to root's
// archive. Root's folder stays as it was, none of its bytes reach the tree
// or the image, and the job's places all go.
TEST_F(OwnTemporaryTest, PlacesInATemporaryFolderOfAnotherAccountAreNeverReachedThroughIt) {
  EnvVar tmpdir("TMPDIR", tmp_.c_str());
  for (const bool folder_of_his : {false, true}) {
    SCOPED_TRACE(folder_of_his ? "a folder of his with a link to root's archive" : "a link to root's folder");
    int taken = 0;
    for (int run = 0; run < 5; ++run) {
      Fresh();
      std::atomic<bool> stop{false};
      std::thread watcher([&] {
        while (!stop) {
          DIR* dir = ::opendir(tmp_.c_str());
          if (!dir) continue;
          std::vector<std::string> fresh;
          while (const dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (n.rfind("velno-", 0) == 0 && n.find(".moved") == std::string::npos) fresh.push_back(n);
          }
          ::closedir(dir);
          for (const std::string& n : fresh) {
            struct stat st {};
            if (::lstat((tmp_ + "/" + n).c_str(), &st) != 0 || st.st_uid == nobody_.pw_uid) continue;
            if (::rename((tmp_ + "/" + n).c_str(), (tmp_ + "/" + n + ".moved").c_str()) != 0) continue;
            ++taken;
            if (!folder_of_his) {
              NobodysLink(secret_, tmp_ + "/" + n);
            } else {
              fs::create_directory(tmp_ + "/" + n);
              Chown(tmp_ + "/" + n);
              NobodysLink(secret_ + "/plain.7z", tmp_ + "/" + n + "/plain.7z");
            }
          }
        }
      });
      {
        CreationJob job;
        Prepare(job, images_ + "/out.iso");
        job.Items.push_back(PlainItem());
        job.Execute();
      }
      stop = true;
      watcher.join();
      ExpectRootsFolderUntouched(images_ + "/out.iso");
      for (const std::string& n : NamesIn(tmp_)) {
        struct stat st {};
        ASSERT_EQ(::lstat((tmp_ + "/" + n).c_str(), &st), 0);
        if (st.st_uid == 0) {
          EXPECT_TRUE(fs::is_empty(tmp_ + "/" + n)) << n << " kept what the job put there";
        }
        fs::remove_all(tmp_ + "/" + n);
      }
    }
    EXPECT_GT(taken, 0);
  }
}

}  // namespace
}  // namespace velno::test
