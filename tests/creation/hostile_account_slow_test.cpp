// Whole Create ISO and Create USB jobs, run as root, while another account
// works in every folder the user gives the job (image, output and temporary
// folders, the personal files' destinations, TMPDIR), exchanging each entry
// it can change, and each folder itself, for links to root's folders: one
// closed to it, one it may read but not change, and a shared one with the
// sticky bit, where it may add entries but change none of root's. Each job first runs the
// self-tests its command runs (in the same temporary folder and on the same
// drive). Whatever the account does: no root-only byte reaches an output, no
// root-owned file or folder changes, goes or is added (content, mode, owner),
// and no job that says it is built lacks what it was given.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <tuple>

#include "core/housekeeping.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "creation/selftests.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-7f31c2";
constexpr const char* kOpenMark = "ROOT-OPEN-BYTES-1e6a90";
constexpr const char* kSharedMark = "ROOT-SHARED-BYTES-52c4d8";
constexpr const char* kImageMark = "the-users-own-image-9d04";
constexpr const char* kPersonalMark = "the-users-own-file-3be8";

class HostileAccountSlowTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    // Root's own, holding files under the names the job and its self-tests
    // write, read or remove (and a job folder of root's): a folder nobody
    // may not enter (0700, files 0600), one he may read but not change
    // (0755, files 0644), and one like /tmp (1777, files 0644 and a closed
    // job folder), where he may only add entries and change his own.
    secret_ = Pf("rootonly");
    open_ = Pf("rootopen");
    shared_ = Pf("rootshared");
    for (const auto& [folder, mark, dmode, fmode] :
         {std::tuple{secret_, kSecretMark, 0700, 0600}, std::tuple{open_, kOpenMark, 0755, 0644},
          std::tuple{shared_, kSharedMark, 01777, 0644}}) {
      for (const char* name : {"secret.txt", "out.iso", "image.iso", "pfile.txt", "plain2.txt", "good.txt",
                               "album/photo.txt", "menu.lst", "VELNO/one.txt", "VELNO/two.txt",
                               "velno-job-rootkeep/keep.txt"})
        WriteFile(folder + "/" + name, std::string(mark) + " " + name + "\n");
      for (const auto& e : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? dmode : fmode), 0);
      ASSERT_EQ(::chmod((folder + "/velno-job-rootkeep").c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), dmode), 0);
    }
    // nobody's home, outside the program folder, with the folders the user
    // gives the job.
    char outside[] = "/tmp/velno-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(outside), nullptr);
    outside_ = outside;
    fs::permissions(outside_, fs::perms(0755));
    // The account runs its script from here, never from the checkout, which
    // may lie in a folder only root can enter.
    script_ = outside_ + "/hostile_account.py";
    fs::copy_file(std::string(VELNO_SOURCE_DIR) + "/tests/creation/hostile_account.py", script_);
    fs::permissions(script_, fs::perms(0644));
    home_ = outside_ + "/home";
    for (const char* f : {"", "/images", "/out", "/temp", "/dest", "/destfolder", "/tmp", "/docs", "/docs/album"})
      fs::create_directories(home_ + f);
    WriteFile(Pf("stage/good.txt"), std::string(kImageMark) + "\n");
    Pack(Pf("stage"), "good.txt", home_ + "/images/image.iso");
    WriteFile(home_ + "/docs/pfile.txt", std::string(kPersonalMark) + "\n");
    WriteFile(home_ + "/docs/album/photo.txt", std::string(kPersonalMark) + " album\n");
    for (const auto& e : fs::recursive_directory_iterator(home_)) Chown(e.path().string());
    Chown(home_);
    // Chosen as the temporary folder, as the folder dialog does.
    ASSERT_TRUE(AdoptTempFolder(home_ + "/temp"));
    WriteFile(Pf("CFG/extra.ini"), "[Extra2pFile0]\nPersonal_file=" + home_ + "/docs/pfile.txt\nDestination_file=" +
                                       home_ + "/dest/\n[Extra2pFolder0]\nPersonal_folder=" + home_ +
                                       "/docs/album\nDestination_folder=" + home_ + "/destfolder/\n");
    derived_entry_ = Item("Road_DER", "Road_DER", "ListaSoftDER.xml");
    AddRule(*derived_entry_, "Extract", "x|*|road");
    derived_.push_back(derived_entry_);
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
  }

  void TearDown() override {
    if (!outside_.empty()) fs::remove_all(outside_);
    CreationTest::TearDown();
  }

  // Runs the account's work until the object goes; Swaps() then tells how
  // many exchanges it made.
  class Hostile {
   public:
    Hostile(const std::string& script, const std::string& stop, const std::string& rootonly,
            const std::vector<std::string>& folders)
        : stop_(stop) {
      std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                    script, stop, rootonly};
      args.insert(args.end(), folders.begin(), folders.end());
      thread_ = std::thread([this, args] {
        ProcessOptions o;
        o.err = Stream::ToStdout;
        result_ = RunProcess("setpriv", args, o);
      });
    }
    ~Hostile() { Stop(); }
    long Stop() {
      if (thread_.joinable()) {
        WriteFile(stop_, "stop\n");
        thread_.join();
        std::filesystem::remove(stop_);
      }
      return std::atol(result_.output.c_str());
    }
    const ProcessResult& Result() const { return result_; }

   private:
    std::string stop_;
    ProcessResult result_;
    std::thread thread_;
  };

  QueuedEventLoop loop_;
  SoftwareList derived_;
  SoftwarePtr derived_entry_;
  std::string secret_, open_, shared_, outside_, home_, drive_, disk_, script_;
};

TEST_F(HostileAccountSlowTest, NothingOfRootsIsReachedWhileAnotherAccountSwapsEveryPlace) {
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  auto snapshot = [&] {
    auto all = Snapshot(secret_);
    all.merge(Snapshot(open_));
    all.merge(Snapshot(shared_));
    return all;
  };
  const auto before = snapshot();
  auto last = before;
  // The account cannot list root's closed folder: it is told the names to aim at.
  const std::string stop = Pf("stop");
  {
    std::string known;
    for (const auto& [path, v] : before) known += fs::path(path).filename().string() + "\n";
    WriteFile(stop + ".known", known);
  }
  EnvVar tmpdir("TMPDIR", (home_ + "/tmp").c_str());
  const int kJobs = 20;
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "Create USB" : "Create ISO");
    int built = 0, checked = 0;
    long swaps = 0;
    for (int i = 0; i < kJobs; ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      if (fs::exists(drive_))
        for (const auto& e : fs::directory_iterator(drive_)) fs::remove_all(e.path());
      // The account may have taken the temporary folder's mark away (it may
      // remove any name in its folder, and an emptying may remove the mark
      // while its name was exchanged): the job then rightly refuses the
      // folder and leaves what it holds. The user empties his folder and
      // chooses it again, as the options ask of an unmarked folder with files.
      if (!fs::is_regular_file(fs::symlink_status(home_ + "/temp/" + kTempMarkerName)))
        for (const auto& e : fs::directory_iterator(home_ + "/temp")) fs::remove_all(e.path());
      ASSERT_TRUE(AdoptTempFolder(home_ + "/temp"));
      std::string report;
      bool job_built = false;
      {
        Hostile hostile(script_, stop, secret_ + ":" + open_ + ":" + shared_,
                        {home_ + "/images", home_ + "/out", home_ + "/temp", home_ + "/dest", home_ + "/destfolder",
                         home_ + "/tmp", home_ + "/docs"});
        // The self-tests of the command, as the controller runs them before
        // it starts the job (the job runs whatever they found).
        SelfTestTarget target;
        target.temp_folder = home_ + "/temp";
        if (usb) target.drive_root = drive_ + "/";
        SelfTestOutput out;
        out.panel = [](const std::string&) {};
        out.report = [&report](const LogLine& t) { report += t.text() + "\n"; };
        const bool passed = usb ? TestFileOperations(target, out) && TestCopyAndIni(target, out)
                                : TestGenisoimage(target, out) && TestFileOperations(target, out);
        if (passed) ++checked;
        CreationJob job;
        job.Mode = usb ? "USB" : "ISO";
        job.TempFolder = home_ + "/temp";
        job.ISOFileName = usb ? "" : home_ + "/out/out.iso";
        job.Loop = &loop_;
        job.Sources.der = &derived_;
        job.OnReport.Bind([&report](const LogLine& t) { report += t.text() + "\n"; });
        if (usb) {
          job.MountPoint = drive_;
          job.LabelUSB = "VELNO";
          job.FileSystem = "FAT32";
          job.PartitionUSB = disk_ + "1";
        }
        auto item = Item("s-lnx-road", "Road", "ZAM_LNX.xml");
        item->SetDerived(true);
        item->SetDerivata("Road_DER");
        item->SetPathIso(home_ + "/images/");
        item->SetIsoFile("image.iso");
        job.Items.push_back(item);
        job.Execute();
        job_built = job.Built;
        const long made = hostile.Stop();
        EXPECT_EQ(hostile.Result().exit_code, 0) << hostile.Result().output;
        swaps += made;
      }
      if (i == 0 && !job_built) std::cout << report;
      // Whatever the account left lying about, no output holds root's bytes.
      for (const std::string& out : {home_ + "/out", home_ + "/temp", home_ + "/dest", home_ + "/destfolder", drive_})
        EXPECT_FALSE(Holds(out, kSecretMark)) << out << "\n" << report;
      // What this job did to root's files (each job's own, so that a report names the job that did it).
      auto now = snapshot();
      EXPECT_EQ(Changes(last, now), "") << report;
      last = std::move(now);
      if (!job_built) continue;
      ++built;
      // A job that says it is built holds what it was given.
      EXPECT_TRUE(Holds(usb ? drive_ + "/road/good.txt" : home_ + "/out/out.iso", kImageMark)) << report;
    }
    EXPECT_GT(swaps, 0);
    std::cout << (usb ? "Create USB: " : "Create ISO: ") << checked << " of " << kJobs << " passed the self-tests, "
              << built << " of " << kJobs << " built, " << swaps << " exchanges\n";
  }
}

}  // namespace
}  // namespace velno::test
