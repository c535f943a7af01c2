// Benchmark of the creation job: Create ISO of a fixed selection (the headless
// job) beside "7z x" of the same images plus genisoimage over the result, and
// Create USB with direct extraction into a folder standing for the drive
// beside "7z x" into such a folder. The selection: memtest86+ in a 7z
// archive, the GRUB rescue CD and a generated image of <GiB> (default 4).
// Medians of three alternating runs, the page cache dropped before each run
// (needs root). Goal: both ratios at most 1.15.
//
// Usage: velno_creation_bench [GiB] [work folder]   (the folder needs about 4 x GiB free)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/globals.h"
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

void DropCaches() {
  Must("sync", {});
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

double Seconds(const std::function<void()>& fn) {
  DropCaches();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The images and the part of each that the items' scripts extract.
const std::pair<const char*, const char*> kParts[] = {
    {"memtest.7z", "memtest"}, {"rescue.iso", "boot"}, {"big.iso", "big"}};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

}  // namespace

int main(int argc, char** argv) {
  const int gib = argc > 1 ? std::atoi(argv[1]) : 4;
  const fs::path work = fs::absolute(argc > 2 ? argv[2] : "creation-bench");
  fs::remove_all(work);
  const fs::path pf = work / "program", images = work / "images";
  fs::create_directories(pf);
  fs::create_directories(images);
  for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, pf / f);
  Must("bash", {std::string(VELNO_SOURCE_DIR) + "/cmake/make_tools_archive.sh", "/usr/lib/p7zip/7z",
                (pf / "VELNO_1").string(), std::string(VELNO_SOURCE_DIR) + "/data/tools"});
  velno::ProgramFolder = pf.string();

  // The images.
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
  auto selection = [&] {
    return velno::SoftwareList{Item("memtest", folder, "memtest.7z", "x|memtest"),
                               Item("rescue", folder, "rescue.iso", "x|boot"),
                               Item("big", folder, "big.iso", "x|big")};
  };

  velno::QueuedEventLoop loop;
  const fs::path temp = work / "Temp", iso = work / "out.iso", drive = work / "drive", tree = work / "tree";
  std::vector<double> job_iso, plain_iso, job_usb, plain_usb;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(temp);
    fs::remove(iso);
    job_iso.push_back(Seconds([&] {
      velno::CreationJob job;
      job.Mode = "ISO";
      job.TempFolder = temp.string();
      job.ISOFileName = iso.string();
      job.Loop = &loop;
      job.Items = selection();
      job.Execute();
      if (!job.Built) std::fprintf(stderr, "Create ISO failed: %s\n", job.Failure().c_str());
    }));
    fs::remove_all(tree);
    fs::remove(iso);
    plain_iso.push_back(Seconds([&] {
      for (const auto& [image, mask] : kParts) Must(pf / "7z", {"x", folder + "/" + image, "-y", "-o" + tree.string(), mask});
      Must("genisoimage", {"-quiet", "-r", "-iso-level", "4", "-o", iso.string(), tree.string()});
    }));
    fs::remove_all(drive);
    fs::create_directories(drive);
    job_usb.push_back(Seconds([&] {
      velno::CreationJob job;
      job.Mode = "USB";
      job.MountPoint = drive.string();
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.DirectExtraction = true;
      job.TempFolder = temp.string();
      job.PartitionUSB = (work / "no-partition").string();  // syslinux finds nothing to install onto
      job.Loop = &loop;
      job.Items = selection();
      job.Execute();
    }));
    fs::remove_all(drive);
    fs::create_directories(drive);
    plain_usb.push_back(Seconds([&] {
      for (const auto& [image, mask] : kParts) Must(pf / "7z", {"x", folder + "/" + image, "-y", "-o" + drive.string(), mask});
    }));
  }
  const double ji = Median(job_iso), pi = Median(plain_iso), ju = Median(job_usb), pu = Median(plain_usb);
  std::printf("Create ISO (%d GiB image): job %.2f s, 7z + genisoimage %.2f s, ratio %.3f (goal <= 1.15)\n", gib, ji,
              pi, ji / pi);
  std::printf("Create USB, direct extraction: job %.2f s, 7z %.2f s, ratio %.3f (goal <= 1.15)\n", ju, pu, ju / pu);
  if (!std::getenv("VELNO_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
