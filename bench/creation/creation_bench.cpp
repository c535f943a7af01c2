// Benchmark of the creation job on two selections, each side by side with the
// plain tools doing the same data work:
//   Create ISO (the headless job) beside "7z x" of the same items (a plain
//   copy for the items the job copies whole) plus genisoimage over that tree;
//   Create USB with direct extraction into a folder standing for the drive
//   beside "7z x" (and the copies) into such a folder.
// The selections:
//   generated: memtest86+ in a 7z archive, the GRUB rescue CD and a generated
//              image of <GiB> (default 4);
//   road:      the small real catalogue of the whole-road test
//              (tests/fixtures/road/make_road_fixture.py, enciphered, loaded
//              through the catalogue loaders): memtest86+, the GRUB rescue CD
//              through memdisk, the netboot installer, an Extra image and a
//              personal folder, with the UEFI menus on.
// Both sides end with their data flushed to the disk (the job flushes itself;
// "sync -f" follows each side and its time is printed apart). Each comparison
// runs alone: a round that is not counted, then medians of six runs in which
// each side goes first in turn, the page cache dropped before each run (needs
// root). Goals: Create ISO at most 1.10 times the plain side,
// Create USB at most 1.05 times, and on the road fixture the job's fixed cost
// at most 0.15 s beyond the plain side.
//
// Usage: velno_creation_bench [GiB[,GiB...]] [work folder]   (default 2,4; the
// folder needs about 4 x the largest GiB free)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/loaders.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/process.h"
#include "creation/create_job.h"

namespace fs = std::filesystem;
using velno::ProcessOptions;
using velno::RunProcess;

namespace {

void Must(const std::string& program, const std::vector<std::string>& args, const std::string& workdir = {}) {
  ProcessOptions o;
  o.workdir = workdir;
  o.out = velno::Stream::Discard;
  velno::ProcessResult r = RunProcess(program, args, o);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", program.c_str(), r.exit_code, r.errors.c_str());
    std::exit(1);
  }
}

// A failing sync of some other file system (a loop device going away on a
// shared machine) does not end the run.
void DropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

double Seconds(const std::function<void()>& fn) {
  DropCaches();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counted runs of each side: 6, or VELNO_BENCH_RUNS (1 to 20; one run is for a
// trace). Single runs of one side move by a second or more on a shared disk.
int Runs() {
  const char* env = std::getenv("VELNO_BENCH_RUNS");
  const std::optional<uint64_t> n = env ? velno::ReadDecimal(env, 1, 20) : std::nullopt;
  return n ? static_cast<int>(*n) : 6;
}

// VELNO_BENCH_ONLY=iso or usb runs that comparison alone (for a trace).
std::string Only() {
  const char* env = std::getenv("VELNO_BENCH_ONLY");
  return env ? env : "";
}

// The machine's load averages: figures taken beside other work are noisy.
std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return std::nan("");  // a side not run
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

velno::SoftwarePtr Item(const std::string& id, const std::string& folder, const std::string& file,
                        const std::string& extract) {
  auto s = std::make_shared<velno::Software>();
  s->SetID(id);
  s->SetName(id);
  s->SetCatalogueFile("ZAM_UTI.xml");
  s->SetPathIso(folder + "/");
  s->SetIsoFile(file);
  s->GetRegole()->push_back(std::make_shared<velno::Rule>("Extract", extract));
  return s;
}

// One selection: how the job gets its items, and the plain tools' work on
// the same items into a target folder.
struct Selection {
  std::string title;
  std::function<void(velno::CreationJob&)> fill;
  std::function<void(const std::string& target)> plain;
};

void Plain7z(const fs::path& pf, const std::string& image, const std::string& target, const std::string& mask = {}) {
  std::vector<std::string> args = {"x", image, "-y", "-o" + target};
  if (!mask.empty()) args.push_back(mask);
  Must((pf / "7z").string(), args);
}

void PlainCopy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  Must("cp", {"-r", from, to});
}

// A flush of the file system that holds path, timed.
double Flush(const fs::path& path) {
  auto t0 = std::chrono::steady_clock::now();
  Must("sync", {"-f", path.string()});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The runs of one side: the whole time (data flushed at its end) and the part
// of it spent in the last flush.
struct Side {
  std::vector<double> total, flush;
  // One run: work, then the flush of the file system that holds flushed,
  // timed together from a dropped page cache. A run that is not counted only
  // warms up.
  void Run(bool counted, const std::function<void()>& work, const fs::path& flushed) {
    double f = 0;
    const double t = Seconds([&] {
      work();
      f = Flush(flushed);
    });
    if (!counted) return;
    total.push_back(t);
    flush.push_back(f);
  }
  double Total() const { return Median(total); }
  // Every run's whole time, for the reader to see the spread.
  std::string Runs() const {
    std::string out;
    char one[32];
    for (double t : total) {
      std::snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : " ", t);
      out += one;
    }
    return out;
  }
  double FlushPart() const { return Median(flush); }
};

// The rounds of one comparison. Each side goes first in turn: the side that
// runs after a few GiB of write-back pays for it. A first round warms up and
// is not counted: the first run after the images were made measured 3 to 7 s
// slower than the rest, and it was always the job's.
void Rounds(const std::function<void(bool counted)>& job, const std::function<void(bool counted)>& plain) {
  for (int run = -1; run < Runs(); ++run) {
    const bool counted = run >= 0;
    if (run % 2 == 0) job(counted), plain(counted);
    else plain(counted), job(counted);
  }
}

struct Figures {
  double job_iso, plain_iso, job_usb, plain_usb;
};

// Both sides of each comparison end with their data on the disk: the image
// flushed after Create ISO and after genisoimage, the drive's file system
// flushed after Create USB (the job flushes what it must itself; the flush
// after it is then mostly empty) and after "7z x".
Figures Compare(const Selection& sel, const fs::path& work, velno::EventLoop& loop) {
  const fs::path temp = work / "Temp", iso = work / "out.iso", drive = work / "drive", tree = work / "tree";
  Side job_iso, plain_iso, job_usb, plain_usb;
  auto job_iso_run = [&](bool counted) {
    fs::remove_all(temp);
    fs::remove(iso);
    job_iso.Run(counted, [&] {
      velno::CreationJob job;
      job.Mode = "ISO";
      job.TempFolder = temp.string();
      job.ISOFileName = iso.string();
      job.Loop = &loop;
      sel.fill(job);
      job.Execute();
      if (!job.Built) std::fprintf(stderr, "Create ISO failed: %s\n", job.Failure().c_str());
    }, iso);
  };
  auto plain_iso_run = [&](bool counted) {
    fs::remove_all(tree);
    fs::remove(iso);
    plain_iso.Run(counted, [&] {
      sel.plain(tree.string());
      Must("genisoimage", {"-quiet", "-r", "-iso-level", "4", "-o", iso.string(), tree.string()});
    }, iso);
  };
  auto job_usb_run = [&](bool counted) {
    fs::remove_all(drive);
    fs::create_directories(drive);
    job_usb.Run(counted, [&] {
      velno::CreationJob job;
      job.Mode = "USB";
      job.MountPoint = drive.string();
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.DirectExtraction = true;
      job.TempFolder = temp.string();
      job.PartitionUSB = (work / "no-partition").string();  // syslinux finds nothing to install onto
      job.Loop = &loop;
      sel.fill(job);
      job.Execute();
    }, drive);
  };
  auto plain_usb_run = [&](bool counted) {
    fs::remove_all(drive);
    fs::create_directories(drive);
    plain_usb.Run(counted, [&] { sel.plain(drive.string()); }, drive);
  };
  // Each comparison runs alone: with the Create USB runs between them, the
  // first Create ISO run of each round measured up to 4 s slower than the
  // second, whichever side it was.
  if (Only() != "usb") Rounds(job_iso_run, plain_iso_run);
  if (Only() != "iso") {
    fs::remove_all(temp);
    fs::remove_all(tree);
    fs::remove(iso);
    Rounds(job_usb_run, plain_usb_run);
  }
  const Figures f{job_iso.Total(), plain_iso.Total(), job_usb.Total(), plain_usb.Total()};
  std::printf("%s: Create ISO: job %.2f s (flush after it %.2f s), 7z + genisoimage %.2f s (flush %.2f s), "
              "ratio %.3f\n",
              sel.title.c_str(), f.job_iso, job_iso.FlushPart(), f.plain_iso, plain_iso.FlushPart(),
              f.job_iso / f.plain_iso);
  std::printf("%s: Create USB, direct extraction: job %.2f s (flush after it %.2f s), 7z %.2f s (flush %.2f s), "
              "ratio %.3f\n",
              sel.title.c_str(), f.job_usb, job_usb.FlushPart(), f.plain_usb, plain_usb.FlushPart(),
              f.job_usb / f.plain_usb);
  if (std::getenv("VELNO_BENCH_EVERY_RUN"))
    std::printf("  runs (s): Create ISO job %s; plain %s\n  Create USB job %s; plain %s\n", job_iso.Runs().c_str(),
                plain_iso.Runs().c_str(), job_usb.Runs().c_str(), plain_usb.Runs().c_str());
  std::fflush(stdout);
  return f;
}

// The generated selection: memtest86+, the rescue CD and an image of gib GiB.
Selection Generated(const fs::path& work, const fs::path& pf, int gib) {
  const fs::path images = work / "images";
  fs::create_directories(images);
  fs::create_directories(work / "stage/memtest");
  fs::copy_file("/boot/memtest86+x64.bin", work / "stage/memtest/memtest");
  Must(pf / "7z", {"a", "-t7z", "-bd", "-y", (images / "memtest.7z").string(), "memtest"}, (work / "stage").string());
  fs::copy_file("/usr/lib/grub-rescue/grub-rescue-cdrom.iso", images / "rescue.iso");
  fs::create_directories(work / "stage/big/big");
  // Files of 1 GiB: an image file holds files below 4 GiB only.
  for (int i = 0; i < gib; ++i)
    Must("truncate", {"-s", "1G", (work / "stage/big/big" / ("data" + std::to_string(i) + ".bin")).string()});
  Must("genisoimage", {"-quiet", "-r", "-iso-level", "4", "-o", (images / "big.iso").string(),
                       (work / "stage/big").string()});
  fs::remove_all(work / "stage");
  const std::string folder = images.string();
  Selection s;
  s.title = "generated (" + std::to_string(gib) + " GiB image)";
  s.fill = [folder](velno::CreationJob& job) {
    job.Items = {Item("memtest", folder, "memtest.7z", "x|memtest"), Item("rescue", folder, "rescue.iso", "x|boot"),
                 Item("big", folder, "big.iso", "x|big")};
  };
  s.plain = [pf, folder](const std::string& target) {
    for (const auto& [image, mask] : std::vector<std::pair<std::string, std::string>>{
             {"memtest.7z", "memtest"}, {"rescue.iso", "boot"}, {"big.iso", "big"}})
      Plain7z(pf, folder + "/" + image, target, mask);
  };
  return s;
}

// The road fixture's catalogue, loaded as the program loads it; the lists stay
// alive with the selection.
struct RoadLists {
  velno::SoftwareList der, ut, av, lnx, ex;
};

velno::SoftwarePtr Only(const velno::SoftwareList& list, const char* what) {
  if (list.size() != 1) {
    std::fprintf(stderr, "the road fixture's %s catalogue holds %zu items, not one\n", what, list.size());
    std::exit(1);
  }
  return list.front();
}

Selection Road(const fs::path& work, const fs::path& pf) {
  const fs::path www = work / "www", images = work / "road-images";
  fs::create_directories(pf / "CFG");
  Must("python3", {std::string(VELNO_SOURCE_DIR) + "/tests/fixtures/road/make_road_fixture.py", VELNO_CIPHER_TOOL,
                   pf.string(), www.string(), images.string(), "http://127.0.0.1:9/", (work / "road-work").string()});
  fs::remove_all(work / "road-work");
  velno::DataKey = velno::BuildDataKey();
  velno::ActiveFileKey = velno::DataKey;
  auto lists = std::make_shared<RoadLists>();
  velno::CatalogueDates dates;
  lists->der = velno::LoadDerivedCatalog("ZAM_DER.xml", dates);
  lists->ut = velno::LoadCatalog("ZAM_UTI.xml", lists->der, dates);
  lists->av = velno::LoadCatalog("ZAM_AVR.xml", lists->der, dates);
  lists->lnx = velno::LoadCatalog("ZAM_LNX.xml", lists->der, dates);
  lists->ex = velno::LoadCatalog("ZAM_EXT.xml", lists->der, dates);
  // The images as the downloads and the open dialog assign them.
  struct Image {
    velno::SoftwarePtr item;
    fs::path file;
  };
  const std::vector<Image> assigned = {
      {Only(lists->ut, "utility"), www / "memtest86+-6.10.iso"},
      {Only(lists->av, "antivirus"), www / "grub-rescue-cdrom-2.06.iso"},
      {Only(lists->lnx, "linux"), images / "netinst-12.iso"},
      {Only(lists->ex, "Extra"), images / "extra-rescue.iso"}};
  for (const Image& a : assigned) {
    a.item->SetPathIso(a.file.parent_path().string() + "/");
    a.item->SetIsoFile(a.file.filename().string());
  }
  const std::string personal = (images / "My Notes").string();
  Selection s;
  s.title = "road fixture";
  s.fill = [lists](velno::CreationJob& job) {
    job.Items = {lists->ut.front(), lists->av.front(), lists->lnx.front()};
    job.ExtraItems = {lists->ex.front()};
    job.UEFIEnabled = true;
    job.Sources.der = &lists->der;
    job.Sources.ut = &lists->ut;
    job.Sources.av = &lists->av;
    job.Sources.lnx = &lists->lnx;
    job.Sources.ex = &lists->ex;
  };
  // The same data work: memtest86+'s and the installer's extractions, the
  // rescue CD and the Extra image copied whole, the personal folder copied.
  s.plain = [pf, www, images, personal](const std::string& target) {
    Plain7z(pf, (www / "memtest86+-6.10.iso").string(), target + "/memtest");
    PlainCopy((www / "grub-rescue-cdrom-2.06.iso").string(), target + "/grubrescue/rescue.iso");
    Plain7z(pf, (images / "netinst-12.iso").string(), target + "/netinst", "install/*");
    PlainCopy((images / "extra-rescue.iso").string(), target + "/Extra/extra-rescue.iso");
    PlainCopy(personal, target + "/Extra/My Notes");
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes of the generated image in GiB, "2,4" by default.
  std::vector<int> sizes;
  for (const std::string& part : velno::SplitList(argc > 1 ? argv[1] : "2,4", ','))
    if (const auto n = velno::ReadDecimal(part, 0, 64)) sizes.push_back(static_cast<int>(*n));
  if (sizes.empty()) {
    std::fprintf(stderr, "usage: velno_creation_bench [GiB[,GiB...]] [work folder]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argc > 2 ? argv[2] : "creation-bench");
  fs::remove_all(work);
  const fs::path pf = work / "program";
  fs::create_directories(pf);
  for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, pf / f);
  Must("bash", {std::string(VELNO_SOURCE_DIR) + "/cmake/make_tools_archive.sh", "/usr/lib/p7zip/7z",
                (pf / "VELNO_1").string(), std::string(VELNO_SOURCE_DIR) + "/data/tools"});
  velno::ProgramFolder = pf.string();

  const std::string start_load = Load();
  velno::QueuedEventLoop loop;
  std::vector<std::string> summary;
  char line[200];
  for (int gib : sizes) {
    const Figures f = Compare(Generated(work, pf, gib), work, loop);
    fs::remove_all(work / "images");
    std::snprintf(line, sizeof line, "generated %d GiB: Create ISO ratio %.3f (goal <= 1.10), Create USB ratio %.3f (goal <= 1.05)",
                  gib, f.job_iso / f.plain_iso, f.job_usb / f.plain_usb);
    summary.push_back(line);
  }
  const Figures road = Compare(Road(work, pf), work, loop);
  std::snprintf(line, sizeof line, "road fixture: the job's fixed cost beyond the plain side: Create ISO %.2f s, "
                "Create USB %.2f s (goal <= 0.15 s)", road.job_iso - road.plain_iso, road.job_usb - road.plain_usb);
  summary.push_back(line);
  summary.push_back("load (1, 5, 15 minutes) at the start: " + start_load + ", at the end: " + Load());
  std::printf("\n");
  for (const std::string& l : summary) std::printf("%s\n", l.c_str());
  if (!std::getenv("VELNO_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
