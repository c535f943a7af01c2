// Benchmark of the creation job on several selections, each side by side with
// the plain tools doing the same data work:
//   Create ISO (the headless job) beside "7z x" of the same items (a plain
//   copy for the items the job copies whole) plus genisoimage over that tree;
//   Create USB with direct extraction onto a stand-in drive, syslinux and its
//   boot record included, beside "7z x" (and the copies) onto that drive
//   followed by the same syslinux and a dd of the mended boot record.
// The stand-in drive: a disk image on a loop device with an MBR partition
// table (no boot code, no active mark) and one FAT32 partition, which
// syslinux installs onto and whose boot record the job mends; the kernel has
// no FAT driver, so a folder of the work folder stands for the mounted
// partition and the tools archive's syslinux_linux also copies ldlinux.sys
// into it (as the drive tests' stand-in does).
// The jobs run with the program's defaults (UEFI menus on with GRUB2, direct
// extraction, persistence on); a setting changed for a run is printed beside
// its figures (VELNO_BENCH_UEFI=0 turns the UEFI menus off).
// The selections:
//   generated:  memtest86+ in a 7z archive, the GRUB rescue CD and a
//               generated image of <GiB> (sparse files, default 2 and 4);
//   many files: memtest86+ and an image of about 2 GiB of incompressible data
//               in about 2,600 files (VELNO_BENCH_MANY_MIB, default 2048; 0
//               leaves it out);
//   road:       the small real catalogue of the whole-road test
//               (tests/fixtures/road/make_road_fixture.py, enciphered, loaded
//               through the catalogue loaders): memtest86+, the GRUB rescue CD
//               through memdisk, the netboot installer, two Extra images
//               (one started by the legacy menu loader, in "GRUB" mode) and a
//               personal folder; run twice: with the boot-files cache kept
//               (the next job) and emptied before each job (a first job).
// Every counted run of either side must end built and flushed: a run that
// does not ends the benchmark with its reason and no figure. Both sides end
// with their data flushed to the disk (the job flushes itself; "sync -f"
// follows each side and its time is printed apart). Each comparison runs
// alone: a round that is not counted, then six rounds in which each side goes
// first in turn, the page cache dropped before each run (needs root). Each
// ratio is printed with its lowest and highest pair (one round's job beside
// the same round's plain side), and "not settled" when those cross the goal.
// Goals: Create ISO at most 1.10 times the plain side, Create USB at most 1.05
// times, and on the road fixture the job's fixed cost (job minus plain side)
// at most 0.15 s for the next job and 0.30 s for a first job.
//
// Usage: velno_creation_bench [GiB[,GiB...]] [work folder]   (default 2,4; the
// folder, new, empty or an earlier run's, needs about 4 x the largest GiB
// free; VELNO_BENCH_PROGRAM times the program folder of another build)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_rounds.h"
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
using velno::bench::Median;

namespace {

// The stand-in drive's loop device, detached however the benchmark ends.
std::string g_loop;
void DetachLoop() {
  if (g_loop.empty()) return;
  ProcessOptions o;
  o.out = velno::Stream::Discard;
  RunProcess("losetup", {"-d", g_loop}, o);
  g_loop.clear();
}

// A run that cannot give a figure ends the benchmark with its reason.
[[noreturn]] void Fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
  DetachLoop();
  std::exit(1);
}

std::string Must(const std::string& program, const std::vector<std::string>& args, const std::string& workdir = {},
                 std::optional<std::string> input = std::nullopt) {
  ProcessOptions o;
  o.workdir = workdir;
  o.input = std::move(input);
  velno::ProcessResult r = RunProcess(program, args, o);
  if (r.exit_code != 0) Fail(program + " failed (" + std::to_string(r.exit_code) + "): " + r.errors);
  return r.output;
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
int Runs() { return velno::bench::RoundsFromEnvironment(6); }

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

// The settings a job runs with: the program's own defaults (a user's first
// start has the UEFI menus on with GRUB2, direct extraction and persistence
// on), unless an environment variable of the benchmark changes one.
struct JobSettings {
  bool uefi = true;
  bool direct = true;
  bool persistence = true;
};

JobSettings Settings() {
  JobSettings s;
  const char* uefi = std::getenv("VELNO_BENCH_UEFI");
  if (uefi && std::string(uefi) == "0") s.uefi = false;
  return s;
}

// The settings that differ from the program's defaults, for the figures'
// lines ("" when none does).
std::string Differences() {
  const JobSettings used = Settings(), defaults;
  std::string out;
  if (used.uefi != defaults.uefi) out += used.uefi ? ", UEFI menus on" : ", UEFI menus off";
  if (used.direct != defaults.direct) out += used.direct ? ", direct extraction" : ", no direct extraction";
  if (used.persistence != defaults.persistence) out += used.persistence ? ", persistence on" : ", persistence off";
  return out.empty() ? "" : " [differs from the program's defaults:" + out.substr(1) + "]";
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

// A flush of the file system that holds path, timed; why it failed, if it
// did, goes to failure.
double Flush(const fs::path& path, std::string& failure) {
  auto t0 = std::chrono::steady_clock::now();
  const velno::ProcessResult r = RunProcess("sync", {"-f", path.string()});
  if (r.exit_code != 0) failure = "sync -f " + path.string() + " failed (" + std::to_string(r.exit_code) + "): " + r.errors;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A file's size, -1 when it is missing.
long long SizeOf(const fs::path& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in drive (see the top of this file): the loop device's disk and
// partition, the folder standing for the mounted partition, and the disk's
// first sector as it was made (no boot code, no active mark), put back before
// each job so that every job mends it.
struct StandInDrive {
  std::string disk, partition;
  fs::path folder;
  std::string pristine;
  // The plain side's boot steps: the same syslinux (the wrapper below), and
  // the first sector with syslinux's boot code and the active mark, written
  // by dd as the job writes it.
  fs::path syslinux, mended;
};

std::string ReadSector(const std::string& device) {
  std::string sector(512, '\0');
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, sector.data(), sector.size(), 0) != 512) Fail("cannot read the first sector of " + device);
  ::close(fd);
  return sector;
}

void WriteSector(const std::string& device, const std::string& sector) {
  const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, sector.data(), sector.size(), 0) != 512 || ::fsync(fd) != 0)
    Fail("cannot write the first sector of " + device);
  ::close(fd);
}

StandInDrive MakeStandInDrive(const fs::path& work, const fs::path& pf) {
  StandInDrive d;
  d.folder = work / "drive";
  const std::string image = (work / "usbdisk.img").string();
  Must("truncate", {"-s", "64M", image});
  Must("sfdisk", {"-q", image}, {}, std::string("label: dos\nstart=2048, type=c\n"));
  d.disk = velno::Trim(Must("losetup", {"-fP", "--show", image}));
  g_loop = d.disk;
  d.partition = d.disk + "p1";
  {
    ProcessOptions o;
    o.out = velno::Stream::Discard;
    RunProcess("partx", {"-a", d.disk}, o);  // when losetup -P made no partition node
  }
  for (int i = 0; i < 100 && ::access(d.partition.c_str(), F_OK) != 0; ++i) ::usleep(100000);
  Must("mkfs.vfat", {"-F", "32", "-n", "VELNO", d.partition});
  ProcessOptions mt;
  mt.env = {"MTOOLS_SKIP_CHECK=1"};
  if (RunProcess("mmd", {"-i", d.partition, "::/VELNO"}, mt).exit_code != 0) Fail("mmd on " + d.partition + " failed");
  d.pristine = ReadSector(d.disk);
  std::string mended = d.pristine;
  mended.replace(0, 440, ReadWhole("/usr/lib/syslinux/mbr/mbr.bin").substr(0, 440));
  mended[446] = static_cast<char>(0x80);
  d.mended = work / "mended-sector";
  std::ofstream(d.mended, std::ios::binary) << mended;
  // The tools archive's syslinux_linux: the real syslinux onto the partition
  // (its last argument), then its ldlinux.sys into the folder, where the job
  // looks for it as on a mounted drive.
  if (d.folder.string().find('\'') != std::string::npos) Fail("the work folder's path holds a quote");
  const fs::path wrapper = work / "wrapper";
  fs::create_directories(wrapper);
  std::ofstream(wrapper / "syslinux_linux")
      << "#!/bin/sh\nfor last; do :; done\n/usr/bin/syslinux \"$@\" || exit 1\n"
      << "MTOOLS_SKIP_CHECK=1 exec mcopy -o -i \"$last\" ::/VELNO/ldlinux.sys '"
      << (d.folder / "VELNO/ldlinux.sys").string() << "'\n";
  fs::permissions(wrapper / "syslinux_linux", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  fs::rename(pf / "VELNO_1", pf / "tools.7z");  // 7z names an archive without ".7z" afresh
  Must((pf / "7z").string(), {"a", "-bd", "-y", (pf / "tools.7z").string(), "syslinux_linux"}, wrapper.string());
  fs::rename(pf / "tools.7z", pf / "VELNO_1");
  d.syslinux = wrapper / "syslinux_linux";
  return d;
}

// Why a job did not end built: its failure, or the last lines of its log.
std::string NotBuilt(const velno::CreationJob& job) {
  if (!job.Failure().empty()) return "not built: " + job.Failure();
  fs::path newest;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(velno::ProgramFolder) / "log", ec), end; !ec && it != end; it.increment(ec))
    if (newest.empty() || it->path().filename() > newest.filename()) newest = it->path();
  std::vector<std::string> lines = velno::SplitList(ReadWhole(newest), '\n');
  if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
  std::string out = "not built; the job's log (" + newest.string() + ") ends:";
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// Why the stand-in drive cannot start: "" when syslinux's ldlinux.sys is on it
// and its boot record has syslinux's boot code and the active mark.
std::string NotBootable(const StandInDrive& drive) {
  if (SizeOf(drive.folder / "VELNO/ldlinux.sys") <= 0) return "no VELNO/ldlinux.sys on the drive";
  const std::string sector = ReadSector(drive.disk);
  if (sector.substr(0, 440) != ReadWhole("/usr/lib/syslinux/mbr/mbr.bin").substr(0, 440) ||
      static_cast<unsigned char>(sector[446]) != 0x80)
    return "the boot record of " + drive.disk + " was not mended";
  return "";
}

// The runs of one side: the whole time (data flushed at its end) and the part
// of it spent in the last flush.
struct Side {
  std::vector<double> total, flush;
  // One run: work, then the flush of the file system that holds flushed,
  // timed together from a dropped page cache. A run that is not counted only
  // warms up. The run's check (outside the clock) ends the benchmark when the
  // run did not build what it should, then a failed flush ends it (a job that
  // left no image has nothing to flush: its own reason comes first).
  void Run(bool counted, const std::function<void()>& work, const fs::path& flushed,
           const std::function<void()>& check) {
    double f = 0;
    std::string flush_failure;
    const double t = Seconds([&] {
      work();
      f = Flush(flushed, flush_failure);
    });
    check();
    if (!flush_failure.empty()) Fail(flush_failure);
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

// The pairs of a comparison (a round's job run beside the same round's plain
// run), each as `of` makes it: a ratio, or the job's time beyond the plain side's.
std::vector<double> Pairs(const Side& job, const Side& plain, double (*of)(double job, double plain)) {
  std::vector<double> out;
  for (size_t i = 0; i < job.total.size() && i < plain.total.size(); ++i) out.push_back(of(job.total[i], plain.total[i]));
  return out;
}
double RatioOf(double job, double plain) { return job / plain; }
double CostOf(double job, double plain) { return job - plain; }

// A figure against its goal (at most `goal`), with the lowest and highest
// pair: "met" when every pair meets it, "not met" when none does, "not
// settled" when the pairs lie on both sides of it.
std::string Verdict(double figure, const std::vector<double>& pairs, double goal, const char* format,
                    const char* unit) {
  if (pairs.empty()) return "not run";
  const auto [lo, hi] = std::minmax_element(pairs.begin(), pairs.end());
  const char* verdict = *hi <= goal ? "met" : *lo > goal ? "not met" : "not settled";
  char f[32], l[32], h[32], g[32], line[200];
  std::snprintf(f, sizeof f, format, figure);
  std::snprintf(l, sizeof l, format, *lo);
  std::snprintf(h, sizeof h, format, *hi);
  std::snprintf(g, sizeof g, "%.2f", goal);
  std::snprintf(line, sizeof line, "%s%s (pairs %s to %s%s; goal <= %s%s: %s)", f, unit, l, h, unit, g, unit, verdict);
  return line;
}

constexpr double kIsoGoal = 1.10, kUsbGoal = 1.05, kWarmCostGoal = 0.15, kFirstCostGoal = 0.30;

struct Figures {
  Side job_iso, plain_iso, job_usb, plain_usb;
  std::string Ratio(bool iso) const { return Figure(iso, RatioOf, iso ? kIsoGoal : kUsbGoal, "%.3f", ""); }
  std::string Cost(bool iso, double goal) const { return Figure(iso, CostOf, goal, "%.2f", " s"); }

 private:
  // The medians' figure and the pairs' of one comparison against its goal.
  std::string Figure(bool iso, double (*of)(double, double), double goal, const char* format, const char* unit) const {
    const Side& j = iso ? job_iso : job_usb;
    const Side& p = iso ? plain_iso : plain_usb;
    return Verdict(of(j.Total(), p.Total()), Pairs(j, p, of), goal, format, unit);
  }
};

// With VELNO_BENCH_STEPS=1 each job prints the time from each of its steps
// (and the points it reports within them) to the next, in milliseconds: where
// a job's time goes. The clock reads cost nothing beside the steps.
class StepClock {
 public:
  void Attach(velno::CreationJob& job) {
    if (!std::getenv("VELNO_BENCH_STEPS")) return;
    points_.clear();
    job.AtStep = [this](const std::string& point) { points_.emplace_back(point, std::chrono::steady_clock::now()); };
  }
  void Print(const std::string& title) {
    if (points_.empty()) return;
    points_.emplace_back("end", std::chrono::steady_clock::now());
    std::string line = "  steps of " + title + " (ms):";
    char one[160];
    for (size_t i = 0; i + 1 < points_.size(); ++i) {
      std::snprintf(one, sizeof one, " %s %.0f;", points_[i].first.c_str(),
                    std::chrono::duration<double, std::milli>(points_[i + 1].second - points_[i].second).count());
      line += one;
    }
    std::printf("%s\n", line.c_str());
    points_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> points_;
};

// Fills the job's fields as the program's Create command does, with the
// benchmark's settings.
void Prepare(velno::CreationJob& job, const Selection& sel, velno::EventLoop& loop, const fs::path& temp) {
  const JobSettings settings = Settings();
  job.TempFolder = temp.string();
  job.Loop = &loop;
  job.UEFIEnabled = settings.uefi;
  sel.fill(job);
}

// Both sides of each comparison end with their data on the disk: the image
// flushed after Create ISO and after genisoimage, the drive's file system
// flushed after Create USB (the job flushes what it must itself; the flush
// after it is then mostly empty) and after "7z x". With first_job the
// program folder's boot-files cache is emptied before each job, as before a
// user's first job or the first after a tools-archive update.
Figures Compare(const Selection& sel, const fs::path& work, const StandInDrive& drive, velno::EventLoop& loop,
                bool first_job = false) {
  const fs::path temp = work / "Temp", iso = work / "out.iso", tree = work / "tree";
  const fs::path cache = fs::path(velno::ProgramFolder) / "cache";
  Figures f;
  StepClock steps;
  auto job_iso_run = [&](bool counted) {
    fs::remove_all(temp);
    fs::remove(iso);
    if (first_job) fs::remove_all(cache);
    std::string failure;
    f.job_iso.Run(
        counted,
        [&] {
          velno::CreationJob job;
          job.Mode = "ISO";
          job.ISOFileName = iso.string();
          Prepare(job, sel, loop, temp);
          steps.Attach(job);
          job.Execute();
          steps.Print(sel.title + " Create ISO");
          if (!job.Built) failure = NotBuilt(job);
        },
        iso,
        [&] {
          if (failure.empty() && SizeOf(iso) <= 0) failure = "no image at " + iso.string();
          if (!failure.empty()) Fail(sel.title + ": a Create ISO run: " + failure);
        });
  };
  auto plain_iso_run = [&](bool counted) {
    fs::remove_all(tree);
    fs::remove(iso);
    f.plain_iso.Run(
        counted,
        [&] {
          sel.plain(tree.string());
          Must("genisoimage", {"-quiet", "-r", "-iso-level", "4", "-o", iso.string(), tree.string()});
        },
        iso,
        [&] {
          if (SizeOf(iso) <= 0) Fail(sel.title + ": genisoimage left no image");
        });
  };
  auto job_usb_run = [&](bool counted) {
    fs::remove_all(drive.folder);
    fs::create_directories(drive.folder);
    WriteSector(drive.disk, drive.pristine);
    if (first_job) fs::remove_all(cache);
    std::string failure;
    f.job_usb.Run(
        counted,
        [&] {
          const JobSettings settings = Settings();
          velno::CreationJob job;
          job.Mode = "USB";
          job.MountPoint = drive.folder.string();
          job.LabelUSB = "VELNO";
          job.FileSystem = "FAT32";
          job.DeviceUSB = job.PartitionUSB = drive.partition;
          job.DirectExtraction = settings.direct;
          job.PersistenceOn = settings.persistence;
          Prepare(job, sel, loop, temp);
          steps.Attach(job);
          job.Execute();
          steps.Print(sel.title + " Create USB");
          if (!job.Built) failure = NotBuilt(job);
        },
        drive.folder,
        [&] {
          if (failure.empty()) failure = NotBootable(drive);
          if (!failure.empty()) Fail(sel.title + ": a Create USB run: " + failure);
        });
  };
  // The bare tools' bootable drive: the same data, syslinux onto the
  // partition and the mended first sector written as the job writes it.
  auto plain_usb_run = [&](bool counted) {
    fs::remove_all(drive.folder);
    fs::create_directories(drive.folder / "VELNO");
    WriteSector(drive.disk, drive.pristine);
    f.plain_usb.Run(
        counted,
        [&] {
          sel.plain(drive.folder.string());
          Must("env", {"MTOOLS_SKIP_CHECK=1", drive.syslinux.string(), "-i", "-f", "-d", "/VELNO", drive.partition});
          Must("dd", {"if=" + drive.mended.string(), "of=" + drive.disk, "bs=512", "count=1", "conv=notrunc,fsync",
                      "status=none"});
        },
        drive.folder,
        [&] {
          if (const std::string failure = NotBootable(drive); !failure.empty())
            Fail(sel.title + ": a plain Create USB run: " + failure);
        });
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
  const std::string title = sel.title + (first_job ? ", first job" : "");
  const std::string differs = Differences();
  std::printf("%s: Create ISO: job %.2f s (flush after it %.2f s), 7z + genisoimage %.2f s (flush %.2f s), "
              "ratio %s%s\n",
              title.c_str(), f.job_iso.Total(), f.job_iso.FlushPart(), f.plain_iso.Total(), f.plain_iso.FlushPart(),
              f.Ratio(true).c_str(), differs.c_str());
  std::printf("%s: Create USB, direct extraction: job %.2f s (flush after it %.2f s), 7z %.2f s (flush %.2f s), "
              "ratio %s%s\n",
              title.c_str(), f.job_usb.Total(), f.job_usb.FlushPart(), f.plain_usb.Total(), f.plain_usb.FlushPart(),
              f.Ratio(false).c_str(), differs.c_str());
  if (std::getenv("VELNO_BENCH_EVERY_RUN"))
    std::printf("  runs (s): Create ISO job %s; plain %s\n  Create USB job %s; plain %s\n", f.job_iso.Runs().c_str(),
                f.plain_iso.Runs().c_str(), f.job_usb.Runs().c_str(), f.plain_usb.Runs().c_str());
  std::fflush(stdout);
  return f;
}

// memtest86+ in a 7z archive, in images/.
void MemtestArchive(const fs::path& work, const fs::path& pf, const fs::path& images) {
  fs::create_directories(work / "stage/memtest");
  fs::copy_file("/boot/memtest86+x64.bin", work / "stage/memtest/memtest");
  Must((pf / "7z").string(), {"a", "-t7z", "-bd", "-y", (images / "memtest.7z").string(), "memtest"},
       (work / "stage").string());
  fs::remove_all(work / "stage/memtest");
}

// The generated selection: memtest86+, the rescue CD and an image of gib GiB.
Selection Generated(const fs::path& work, const fs::path& pf, int gib) {
  const fs::path images = work / "images";
  fs::create_directories(images);
  MemtestArchive(work, pf, images);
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

// The size of the many-files selection's data in MiB: 2048, or
// VELNO_BENCH_MANY_MIB (0 leaves the selection out).
int ManyMiB() {
  const char* env = std::getenv("VELNO_BENCH_MANY_MIB");
  const std::optional<uint64_t> n = env ? velno::ReadDecimal(env, 0, 16384) : std::nullopt;
  return n ? static_cast<int>(*n) : 2048;
}

// The many-files selection: memtest86+ and one image of `mib` MiB of data that
// does not compress, in files of 4 KiB to about 1.6 MiB (about 1,300 files per
// GiB) in folders of a hundred, as a tree of a live system holds them.
Selection ManyFiles(const fs::path& work, const fs::path& pf, int mib) {
  const fs::path images = work / "images", stage = work / "stage/many";
  fs::create_directories(images);
  MemtestArchive(work, pf, images);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {  // splitmix64: fast, and the same files every time
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  const long long total = static_cast<long long>(mib) * 1048576;
  long long left = total;
  int files = 0;
  while (left > 0) {
    const long long size = std::min<long long>(left, 4096 + static_cast<long long>(next() % (1600 * 1024)));
    const fs::path folder = stage / "many" / ("d" + std::to_string(files / 100));
    if (files % 100 == 0) fs::create_directories(folder);
    std::ofstream out(folder / ("f" + std::to_string(files) + ".bin"), std::ios::binary);
    for (long long done = 0; done < size;) {
      for (uint64_t& w : block) w = next();
      const long long n = std::min<long long>(size - done, static_cast<long long>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), n);
      done += n;
    }
    if (!out.flush()) Fail("cannot write the many-files data");
    left -= size;
    ++files;
  }
  Must("genisoimage", {"-quiet", "-r", "-iso-level", "4", "-o", (images / "many.iso").string(), stage.string()});
  fs::remove_all(work / "stage");
  const std::string folder = images.string();
  Selection s;
  s.title = "many files (" + std::to_string(mib) + " MiB in " + std::to_string(files) + " files)";
  s.fill = [folder](velno::CreationJob& job) {
    job.Items = {Item("memtest", folder, "memtest.7z", "x|memtest"), Item("many", folder, "many.iso", "x|many")};
  };
  s.plain = [pf, folder](const std::string& target) {
    Plain7z(pf, folder + "/memtest.7z", target, "memtest");
    Plain7z(pf, folder + "/many.iso", target, "many");
  };
  return s;
}

// The road fixture's catalogue, loaded as the program loads it; the lists stay
// alive with the selection.
struct RoadLists {
  velno::SoftwareList der, ut, av, lnx, ex;
};

velno::SoftwarePtr OnlyItem(const velno::SoftwareList& list, const char* what) {
  if (list.size() != 1)
    Fail(std::string("the road fixture's ") + what + " catalogue holds " + std::to_string(list.size()) +
         " items, not one");
  return list.front();
}

velno::SoftwarePtr NamedItem(const velno::SoftwareList& list, const std::string& name) {
  for (const velno::SoftwarePtr& item : list)
    if (item->GetName() == name) return item;
  Fail("the road fixture's Extra catalogue holds no item \"" + name + "\"");
  return nullptr;
}

Selection Road(const fs::path& work, const fs::path& pf) {
  const fs::path www = work / "www", images = work / "road-images";
  fs::create_directories(pf / "CFG");
  Must("python3", {std::string(VELNO_SOURCE_DIR) + "/tests/fixtures/road/make_road_fixture.py", VELNO_CIPHER_TOOL,
                   pf.string(), www.string(), images.string(), "http://127.0.0.1:9/", (work / "road-work").string()});
  fs::remove_all(work / "road-work");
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
      {OnlyItem(lists->ut, "utility"), www / "memtest86+-6.10.iso"},
      {OnlyItem(lists->av, "antivirus"), www / "grub-rescue-cdrom-2.06.iso"},
      {OnlyItem(lists->lnx, "linux"), images / "netinst-12.iso"},
      {NamedItem(lists->ex, "Extra Rescue"), images / "extra rescue cdrom.iso"},
      {NamedItem(lists->ex, "Extra Grub Mode"), images / "grub mode image.iso"}};
  for (const Image& a : assigned) {
    a.item->SetPathIso(a.file.parent_path().string() + "/");
    a.item->SetIsoFile(a.file.filename().string());
  }
  const std::string personal = (images / "My Notes").string();
  Selection s;
  s.title = "road fixture";
  s.fill = [lists](velno::CreationJob& job) {
    job.Items = {lists->ut.front(), lists->av.front(), lists->lnx.front()};
    job.ExtraItems = lists->ex;
    job.Sources.der = &lists->der;
    job.Sources.ut = &lists->ut;
    job.Sources.av = &lists->av;
    job.Sources.lnx = &lists->lnx;
    job.Sources.ex = &lists->ex;
  };
  // The same data work: memtest86+'s and the installer's extractions, the
  // rescue CD and the Extra images copied whole (under the names the job
  // gives them), the personal folder copied.
  s.plain = [pf, www, images, personal](const std::string& target) {
    Plain7z(pf, (www / "memtest86+-6.10.iso").string(), target + "/memtest");
    PlainCopy((www / "grub-rescue-cdrom-2.06.iso").string(), target + "/grubrescue/rescue.iso");
    Plain7z(pf, (images / "netinst-12.iso").string(), target + "/netinst", "install/*");
    for (const char* name : {"extra rescue cdrom.iso", "grub mode image.iso"})
      PlainCopy((images / name).string(), target + "/Extra/" + velno::ExtraImageTargetName(name));
    PlainCopy(personal, target + "/Extra/My Notes");
  };
  return s;
}

// The program folder as the build ships it (or VELNO_BENCH_PROGRAM, another
// build's folder): 7z, the tools archive and CFG/ (the shipped catalogues and
// the Tools menu's list), with the settings file that a user's first start
// writes.
void MakeProgramFolder(const fs::path& pf) {
  fs::create_directories(pf);
  const char* other = std::getenv("VELNO_BENCH_PROGRAM");
  const fs::path shipped = other && *other ? other : VELNO_SHIPPED_FOLDER;
  for (const char* f : {"7z", "7z.so", "VELNO_1"}) {
    std::error_code ec;
    fs::copy_file(shipped / f, pf / f, ec);
    if (ec) Fail("the program folder " + shipped.string() + " lacks " + f + " (build the target program_folder)");
  }
  fs::copy(shipped / "CFG", pf / "CFG", fs::copy_options::recursive);
  std::ofstream(pf / "CFG/VELNO.ini") << "[Settings]\nUEFI=GRUB2\n";
}

// The work folder is emptied before and removed after the runs: only a new
// or empty folder, or one an earlier run marked as the bench's, is taken.
void ClaimWorkFolder(const fs::path& work) {
  constexpr const char* kMarker = ".velno-creation-bench";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(work, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) Fail(work.string() + " is not a folder");
    if (!fs::is_empty(work, ec) && !fs::is_regular_file(fs::symlink_status(work / kMarker, ec)))
      Fail("the work folder " + work.string() + " holds files that are not the bench's: give a new or empty folder");
    fs::remove_all(work);
  }
  fs::create_directories(work);
  std::ofstream(work / kMarker) << "velno_creation_bench's work folder: emptied at each run\n";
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
  if (::geteuid() != 0) {
    std::fprintf(stderr, "velno_creation_bench runs as root (page cache, loop device)\n");
    return 2;
  }
  const fs::path work = fs::absolute(argc > 2 ? argv[2] : "creation-bench");
  ClaimWorkFolder(work);
  const fs::path pf = work / "program";
  MakeProgramFolder(pf);
  velno::ProgramFolder = pf.string();
  velno::DataKey = velno::BuildDataKey();
  velno::ActiveFileKey = velno::DataKey;
  const StandInDrive drive = MakeStandInDrive(work, pf);

  const std::string start_load = Load();
  velno::QueuedEventLoop loop;
  std::vector<std::string> summary;
  const std::string differs = Differences();
  auto ratios = [&](const std::string& title, const Figures& f) {
    summary.push_back(title + ": Create ISO ratio " + f.Ratio(true) + differs);
    summary.push_back(title + ": Create USB ratio " + f.Ratio(false) + differs);
  };
  for (int gib : sizes) {
    ratios("generated " + std::to_string(gib) + " GiB", Compare(Generated(work, pf, gib), work, drive, loop));
    fs::remove_all(work / "images");
  }
  if (const int mib = ManyMiB(); mib > 0) {
    const Selection many = ManyFiles(work, pf, mib);
    ratios(many.title, Compare(many, work, drive, loop));
    fs::remove_all(work / "images");
  }
  const Selection road = Road(work, pf);
  const Figures warm = Compare(road, work, drive, loop);
  const Figures first = Compare(road, work, drive, loop, true);
  summary.push_back("road fixture: the job's fixed cost beyond the plain side, next job: Create ISO " +
                    warm.Cost(true, kWarmCostGoal) + ", Create USB " + warm.Cost(false, kWarmCostGoal) + differs);
  summary.push_back("road fixture: the job's fixed cost beyond the plain side, first job (boot-files cache emptied): "
                    "Create ISO " + first.Cost(true, kFirstCostGoal) + ", Create USB " +
                    first.Cost(false, kFirstCostGoal) + differs);
  summary.push_back("load (1, 5, 15 minutes) at the start: " + start_load + ", at the end: " + Load());
  std::printf("\n");
  for (const std::string& l : summary) std::printf("%s\n", l.c_str());
  DetachLoop();
  if (!std::getenv("VELNO_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
