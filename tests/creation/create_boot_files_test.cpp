// The boot files of the tools archive laid in one archiver run, and the
// program's exit while a Create ISO job runs its archiver.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/events.h"
#include "core/globals.h"
#include "core/target_path.h"
#include "creation/create_job.h"
#include "create_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class BootFilesTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  }

  // Every entry below dir: its path, kind, mode, modification time and content
  // (no time for the UEFI Shell files, which the job copies to the root).
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string line = fs::relative(e.path(), dir).string() + " mode " + std::to_string(st.st_mode);
      const std::string rel = fs::relative(e.path(), dir).string();
      const bool copied = rel == "shellx64.efi" || rel == "shellia32.efi" || rel == "UefiShell.inf";
      if (S_ISREG(st.st_mode))
        line += (copied ? std::string() : " time " + std::to_string(st.st_mtime)) + " content " +
                std::to_string(std::hash<std::string>{}(ReadFile(e.path())));
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Run7z(const std::string& command, const std::string& mask, const std::string& out) {
    ProcessResult r = RunProcess(Pf("7z"), {command, Pf("VELNO_1"), "-y", "-ssc-", mask, "-o" + out});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  QueuedEventLoop loop_;
};

// The tree one 7z run per mask gives (with the UEFI Shell files moved to the
// root, as the job does between the folders and the flat files).
TEST_F(BootFilesTest, OneRunLaysTheTreeThatOneRunPerMaskLays) {
  for (const bool uefi : {true, false}) {
    SCOPED_TRACE(uefi ? "UEFI" : "BIOS only");
    const std::string job_root = Pf(uefi ? "job-uefi" : "job-bios"), ref = Pf(uefi ? "ref-uefi" : "ref-bios");
    // A tree from an earlier job: files the extraction replaces, one it leaves.
    for (const std::string& root : {job_root, ref}) {
      fs::create_directories(root + "/efi/boot");
      fs::create_directories(root + "/VELNO");
      WriteFile(root + "/efi/boot/bootx64.efi", "older");
      WriteFile(root + "/memdisk", "older");
      WriteFile(root + "/VELNO/menu.c32", "older");
      WriteFile(root + "/VELNO/vesamenu.cfg", "kept");
    }
    if (uefi) {
      Run7z("x", "efi", ref + "/");
      Run7z("x", "boot", ref + "/");
      for (const char* f : {"shellx64.efi", "shellia32.efi", "UefiShell.inf"})
        if (Exists(ref + "/efi/boot/" + f)) {
          fs::copy_file(ref + "/efi/boot/" + f, ref + "/" + f);
          fs::remove(ref + "/efi/boot/" + f);
        }
    } else {
      for (const char* m : {"boot/grub044", "boot/grub/grub.exe", "boot/grub/grubexe", "boot/grub/menu.lst",
                            "boot/grub/grldr"})
        Run7z("x", m, ref + "/");
    }
    for (const char* m : {"ISO/isolinux/copyng_VELNO", "ISO/isolinux/memdisk", "ISO/isolinux/*.*"})
      Run7z("e", m, ref + "/");
    for (const char* m : {"ISO/isolinux/*.C32", "ISO/isolinux/VELNO/*.*", "ISO/isolinux/VELNO/VELNO",
                          "ISO/isolinux/VELNO/LICENSE_png"})
      Run7z("e", m, ref + "/VELNO/");
    OpenTreeToAllBeneath(ref + "/", "");

    {
      CreationJob job;
      job.Mode = "ISO";
      job.TempFolder = job_root;
      job.Loop = &loop_;
      job.LayBootFiles(uefi);
    }
    // The archiver's private folder went with the job.
    EXPECT_TRUE(fs::is_empty(Pf("tools")));
    OpenTreeToAllBeneath(job_root + "/", "");
    const std::vector<std::string> got = Tree(job_root), want = Tree(ref);
    std::vector<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_EQ(extra, std::vector<std::string>{});
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_GT(want.size(), 60u);  // the syslinux modules, isolinux.bin, memdisk ...
    EXPECT_TRUE(Exists(job_root + "/VELNO/isolinux.bin"));
    EXPECT_EQ(ReadFile(job_root + "/efi/boot/bootx64.efi") != "older", uefi);
    EXPECT_NE(ReadFile(job_root + "/memdisk"), "older");
    EXPECT_EQ(ReadFile(job_root + "/VELNO/vesamenu.cfg"), "kept");
  }
}

// The UEFI boot manager that the settings choose, laid into a temporary tree
// and directly onto a drive that still holds every older marker.
TEST_F(BootFilesTest, TheChosenManagerIsTheOneThatBoots) {
  struct Case {
    const char* setting;
    bool direct;
    const char* bootx64;   // archive file that efi/boot/bootx64.efi must be
    const char* bootia32;  // and efi/boot/bootia32.efi
    bool grubx64;          // efi/boot/grubx64.efi stays
    const char* marker;    // the one marker left ("" = the older three stay)
  } cases[] = {
      {"GRUB2", false, "efi/GRUB2/bootx64.efi", "efi/GRUB2/bootia32.efi", true, "GRUB_UEFI"},
      {"REFIND", false, "efi/boot/Volume_x64.efi", "efi/boot/refind_ia32.efi", false, "REFIND_UEFI"},
      {"REFIND", true, "efi/boot/refind_x64.efi", "efi/boot/refind_ia32.efi", false, "REFIND_UEFI"},
      // Clover is not shipped: GRUB2 stays whole and says so.
      {"CLOVER", true, "efi/GRUB2/bootx64.efi", "efi/GRUB2/bootia32.efi", true, "GRUB_UEFI"},
      // Another letter case chooses nothing: the archive's efi/boot stays as it is.
      {"refind", false, "efi/boot/bootx64.efi", "efi/boot/bootia32.efi", false, ""},
  };
  const std::string archive = Pf("archive");
  Run7z("x", "efi", archive + "/");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.direct ? " direct" : " temporary tree"));
    const std::string root = Pf(std::string("mgr-") + c.setting + (c.direct ? "-direct" : ""));
    fs::create_directories(root + "/efi/boot");
    for (const char* m : {"GRUB_UEFI", "REFIND_UEFI", "CLOVER_UEFI"}) WriteFile(root + "/efi/boot/" + m, "older");
    WriteFile(Pf("CFG/VELNO.ini"), std::string("[Settings]\nUEFI=") + c.setting + "\n");
    std::vector<std::string> report;
    {
      CreationJob job;
      job.Loop = &loop_;
      job.OnReport.Bind([&](const LogLine& t) { report.push_back(t.text()); });
      job.Mode = c.direct ? "USB" : "ISO";
      job.DirectExtraction = c.direct;
      (c.direct ? job.MountPoint : job.TempFolder) = root;
      job.LayBootFiles(true);
      loop_.RunPending();
    }
    const std::string boot = root + "/efi/boot/";
    EXPECT_EQ(ReadFile(boot + "bootx64.efi"), ReadFile(archive + "/" + c.bootx64));
    EXPECT_EQ(ReadFile(boot + "bootia32.efi"), ReadFile(archive + "/" + c.bootia32));
    EXPECT_EQ(Exists(boot + "grubx64.efi"), c.grubx64);
    for (const char* m : {"GRUB_UEFI", "REFIND_UEFI", "CLOVER_UEFI"})
      EXPECT_EQ(Exists(boot + m), *c.marker == '\0' || m == std::string(c.marker)) << m;
    if (*c.marker != '\0') {
      EXPECT_EQ(ReadFile(boot + c.marker), "");
    }
    // What rEFInd's scan offers, for each word size: GRUB2 in efi/GRUB2 and
    // the UEFI Shell at the root.
    for (const char* file : {"/efi/GRUB2/bootx64.efi", "/efi/GRUB2/bootia32.efi", "/shellx64.efi", "/shellia32.efi"})
      EXPECT_TRUE(Exists(root + file)) << file;
    const bool clover = std::string(c.setting) == "CLOVER";
    EXPECT_EQ(std::count(report.begin(), report.end(),
                         " ...Clover is not part of this build: GRUB2 stays in use as the UEFI boot manager."),
              clover ? 1 : 0);
  }
}

// The boot files are taken out of the tools archive once: the next job lays
// the same tree from the kept copy without the archiver; another archive
// (another digest), or a kept copy others may write to, is taken out anew.
TEST_F(BootFilesTest, BootFilesAreKeptPerArchiveDigest) {
  // Lays the boot files into root; with build, also makes the image (through
  // the genisoimage the boot files' run took out), which writes into the tree:
  // laid keeps the tree as laid.
  std::vector<std::string> laid;
  auto lay = [&](const std::string& root, bool build) {
    fs::create_directories(root);
    CreationJob job;
    job.Mode = "ISO";
    job.TempFolder = root;
    job.ISOFileName = root + ".iso";
    job.Loop = &loop_;
    job.LayBootFiles(true);
    laid = Tree(root);
    if (build) {
      EXPECT_TRUE(job.BuildISOImage());
    }
  };
  lay(Pf("first"), false);
  EXPECT_TRUE(fs::is_empty(Pf("tools")));
  // Without a runnable archiver the kept files (the tool too) are all there is.
  fs::rename(Pf("7z"), Pf("7z.away"));
  lay(Pf("second"), true);
  EXPECT_EQ(laid, Tree(Pf("first")));
  EXPECT_TRUE(fs::is_empty(Pf("tools")));
  // The same archive copied anew (another file, the same digest) still finds them.
  fs::copy_file(Pf("VELNO_1"), Pf("VELNO_1.copy"));
  fs::rename(Pf("VELNO_1.copy"), Pf("VELNO_1"));
  lay(Pf("second-copy"), false);
  EXPECT_EQ(laid, Tree(Pf("first")));
  fs::rename(Pf("7z.away"), Pf("7z"));

  // A new archive (with the files an image needs): the files of the tree are its own.
  MakeToolsArchive({{"ISO/isolinux/memdisk", "new memdisk"}, {"efi/boot/bootx64.efi", "new loader"},
                    {"genisoimage", "new tool"}, {"ISO/isolinux/VELNO/isolinux.bin", "new boot image"},
                    {"ISO/isolinux/ldlinux.c32", "l"}, {"ISO/isolinux/vesamenu.c32", "v"},
                    {"ISO/isolinux/libcom32.c32", "c"}, {"ISO/isolinux/libutil.c32", "u"},
                    {"ISO/isolinux/chain.c32", "h"}, {"ISO/isolinux/reboot.c32", "r"}});
  lay(Pf("third"), false);
  EXPECT_EQ(ReadFile(Pf("third/memdisk")), "new memdisk");
  EXPECT_EQ(ReadFile(Pf("third/VELNO/isolinux.bin")), "new boot image");
  EXPECT_FALSE(Exists(Pf("third/VELNO/pci.ids")));

  // A kept copy that others may write to is not trusted.
  fs::permissions(Pf("cache/boot-files"), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  WriteFile(Pf("cache/boot-files/ISO/isolinux/memdisk"), "planted");
  lay(Pf("fourth"), false);
  EXPECT_EQ(ReadFile(Pf("fourth/memdisk")), "new memdisk");
}

// A child of this process named name (its pid; 0 when none).
pid_t ChildNamed(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "<pid> (<comm>) <state> <ppid> ..."; the name may hold blanks and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm == name) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// Exit while the archiver extracts an item of a Create ISO job: the window
// aborts the job, closes the event road and joins its workers. The archiver
// ends at once (the image would take it many seconds), no image or partial
// image appears, and the older image at the chosen name stays.
TEST_F(BootFilesTest, ExitDuringExtractionEndsTheArchiverAndKeepsTheOlderImage) {
  // 16 GiB of zeros in a gzip file of a few MiB: one member of 64 MiB, repeated.
  const std::string images = Pf("my images");
  fs::create_directories(images);
  {
    ProcessOptions o;
    o.input = std::string(64u << 20, '\0');
    ProcessResult member = RunProcess("gzip", {"-9", "-c"}, o);
    ASSERT_EQ(member.exit_code, 0);
    std::ofstream out(images + "/zeros.gz", std::ios::binary);
    for (int i = 0; i < 256; ++i) out << member.output;
  }
  const std::string iso = images + "/velno.iso";
  WriteFile(iso, "an older image");
  auto item = Item("s-lnx-zero", "Zeros", "ZAM_LNX.xml");
  item->SetPathIso(images + "/");
  item->SetIsoFile("zeros.gz");
  AddRule(*item, "Extract", "x|*");

  CreationJob job;
  job.Mode = "ISO";
  job.TempFolder = Pf("Temp");
  job.ISOFileName = iso;
  job.Loop = &loop_;
  job.Items.push_back(item);
  WorkerRegistry workers;
  job.Start(workers);
  // Wait until the item's extraction runs (the boot files come first).
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return Exists(Pf("Temp/zeros")) && ChildNamed("7z") != 0; }, 60000));
  const auto t0 = std::chrono::steady_clock::now();
  job.Abort();
  loop_.Close();
  workers.JoinAll();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the archiver was not ended";
  EXPECT_FALSE(job.Running());
  EXPECT_FALSE(job.Built);
  EXPECT_EQ(ChildNamed("7z"), 0);
  EXPECT_EQ(ChildNamed("genisoimage"), 0);
  EXPECT_LT(fs::file_size(Pf("Temp/zeros")), 16ull << 30);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"velno.iso", "zeros.gz"}));
  EXPECT_EQ(ReadFile(iso), "an older image");
  EXPECT_NE(TodaysLog().find("the program is closing"), std::string::npos);
}

}  // namespace
}  // namespace velno::test
