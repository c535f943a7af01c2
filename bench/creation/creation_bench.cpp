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
// A second, slow stand-in drive writes no faster than a USB stick (30 MB/s,
// VELNO_BENCH_SLOW_MBPS): see MakeSlowDrive. Create USB runs there alone on
// the generated selection of VELNO_BENCH_SLOW_GIB (default 1, "none") and the
// many-files selection of VELNO_BENCH_SLOW_MANY_MIB (default 512, 0 leaves it
// out), each side also against the drive's limit (its bytes over the rate).
// On the generated and many-files selections, on both drives, the job also
// runs without its eager write-back of the drive, beside the same plain side.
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
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#include <map>
#include <memory>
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
#include "core/log.h"
#include "core/process.h"
#include "creation/create_job.h"

namespace fs = std::filesystem;
using velno::ProcessOptions;
using velno::RunProcess;
using velno::bench::Median;

namespace {

// A loop device attached by the benchmark: the kernel detaches it at its
// last close (autoclear), and the benchmark holds it open until it is done
// with it, so that no device stays attached however the benchmark ends (a
// signal included).
struct LoopDevice {
  std::string name;  // /dev/loopN
  int fd = -1;
};

// The slow stand-in drive's parts that need taking down: the daemon behind
// its throttle, its loop device and the mount of its partition.
struct SlowParts {
  velno::Process daemon;
  LoopDevice loop;
  fs::path mounted;
};

std::vector<LoopDevice> g_loops;
std::unique_ptr<SlowParts> g_slow;

void CloseLoop(LoopDevice& loop) {
  if (loop.fd < 0) return;
  ::ioctl(loop.fd, LOOP_CLR_FD, 0);  // at once when nothing else holds it, else at its last close
  ::close(loop.fd);
  loop.fd = -1;
}

// Takes down what the benchmark set up, in order: the slow drive's mount, the
// loop devices, then the slow drive's daemon (which unmounts its export).
void Release() {
  if (g_slow && !g_slow->mounted.empty()) {
    ProcessOptions o;
    o.out = velno::Stream::Discard;
    if (RunProcess("umount", {g_slow->mounted.string()}, o).exit_code != 0)
      RunProcess("umount", {"-l", g_slow->mounted.string()}, o);
    g_slow->mounted.clear();
  }
  if (g_slow) CloseLoop(g_slow->loop);
  for (LoopDevice& l : g_loops) CloseLoop(l);
  g_loops.clear();
  if (g_slow && g_slow->daemon.Pid() > 0) {
    g_slow->daemon.Terminate();
    g_slow->daemon.Wait();
  }
  g_slow.reset();
}

// A run that cannot give a figure ends the benchmark with its reason.
[[noreturn]] void Fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
  Release();
  std::exit(1);
}

// Attaches file to a free loop device with its partitions scanned and
// autoclear set (see LoopDevice).
LoopDevice AttachLoop(const fs::path& file) {
  const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) Fail("cannot open " + file.string());
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) Fail("cannot open /dev/loop-control");
  LoopDevice loop;
  // Another program may take the free device first: then the next one.
  for (int attempt = 0; attempt < 20 && loop.fd < 0; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    const std::string name = "/dev/loop" + std::to_string(n);
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop.name = name;
      loop.fd = fd;
    } else {
      ::close(fd);
    }
  }
  ::close(control);
  ::close(backing);
  if (loop.fd < 0) Fail("no free loop device for " + file.string());
  // For whoever checks that nothing stays attached (the bench's test): the
  // slow drive's backing file lives in the daemon's namespace, where other
  // programs cannot name it.
  std::fprintf(stderr, "loop device %s: %s\n", loop.name.c_str(), file.c_str());
  return loop;
}

// Waits up to 10 s for a partition node (when the partition scan made none, partx does).
void AwaitPartition(const std::string& disk, const std::string& partition) {
  ProcessOptions o;
  o.out = velno::Stream::Discard;
  RunProcess("partx", {"-a", disk}, o);
  for (int i = 0; i < 100 && ::access(partition.c_str(), F_OK) != 0; ++i) ::usleep(100000);
  if (::access(partition.c_str(), F_OK) != 0) Fail("no partition node " + partition);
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
  // The slow stand-in only: its write rate in bytes per second (0 for the fast
  // one) and the loop device's I/O counters (sectors written), read around
  // each run.
  double rate = 0;
  fs::path counters;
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

// The disk's first sector as it is and as the job mends it (syslinux's boot
// code and the active mark); the partition gets a VELNO folder.
void Sectors(StandInDrive& d, const fs::path& mended_file) {
  ProcessOptions mt;
  mt.env = {"MTOOLS_SKIP_CHECK=1"};
  mt.err = velno::Stream::Capture;
  if (const velno::ProcessResult r = RunProcess("mmd", {"-i", d.partition, "::/VELNO"}, mt); r.exit_code != 0)
    Fail("mmd on " + d.partition + " failed: " + velno::Trim(r.errors));
  d.pristine = ReadSector(d.disk);
  std::string mended = d.pristine;
  mended.replace(0, 440, ReadWhole("/usr/lib/syslinux/mbr/mbr.bin").substr(0, 440));
  mended[446] = static_cast<char>(0x80);
  d.mended = mended_file;
  std::ofstream(d.mended, std::ios::binary) << mended;
}

StandInDrive MakeStandInDrive(const fs::path& work) {
  StandInDrive d;
  d.folder = work / "drive";
  const fs::path image = work / "usbdisk.img";
  Must("truncate", {"-s", "64M", image.string()});
  Must("sfdisk", {"-q", image.string()}, {}, std::string("label: dos\nstart=2048, type=c\n"));
  g_loops.push_back(AttachLoop(image));
  d.disk = g_loops.back().name;
  d.partition = d.disk + "p1";
  AwaitPartition(d.disk, d.partition);
  Must("mkfs.vfat", {"-F", "32", "-n", "VELNO", d.partition});
  Sectors(d, work / "mended-sector");
  return d;
}

// The slow stand-in's write rate in MB/s: 30 (a USB stick's), or
// VELNO_BENCH_SLOW_MBPS (1 to 1000).
int SlowMBps() {
  const char* env = std::getenv("VELNO_BENCH_SLOW_MBPS");
  const std::optional<uint64_t> n = env ? velno::ReadDecimal(env, 1, 1000) : std::nullopt;
  return n ? static_cast<int>(*n) : 30;
}

// The slow stand-in drive, a device of its own whose writes reach the disk no
// faster than `mbps` MB/s: a disk image behind qemu-storage-daemon's throttle
// filter, exported through FUSE as a file and attached as a loop device. The
// loop device writes through to the export (FUSE without write-back caching
// takes each write to the daemon before it returns), so the only cache that
// holds the drive's unwritten data is its file system's, as on a stick. (With
// the loop device's direct I/O on, the file system on it came back corrupted
// here.) Its MBR holds a 64 MiB FAT32 partition for
// syslinux and the boot record, and an ext2 partition of `bytes` (no journal,
// as a FAT stick has none) mounted to stand for the drive's partition: the
// extraction, the job's write-back and every flush go through the throttle.
StandInDrive MakeSlowDrive(const fs::path& work, uint64_t bytes, int mbps) {
  StandInDrive d;
  d.folder = work / "slow-drive";
  d.rate = mbps * 1e6;
  const fs::path image = work / "slowdisk.img", exported = work / "slowdisk.raw";
  const uint64_t mib = (bytes + (1 << 20) - 1) >> 20;
  Must("truncate", {"-s", std::to_string(66 + mib) + "M", image.string()});
  Must("sfdisk", {"-q", image.string()}, {}, std::string("label: dos\nstart=2048, size=64MiB, type=c\ntype=83\n"));
  std::ofstream(exported.string()).flush();
  // qemu's option lists take a comma doubled.
  auto option = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) out += c == ',' ? std::string(",,") : std::string(1, c);
    return out;
  };
  g_slow = std::make_unique<SlowParts>();
  ProcessOptions o;
  o.out = velno::Stream::Discard;
  o.err = velno::Stream::Capture;
  // The daemon ends with the benchmark, also when the benchmark is killed,
  // and keeps its export in a mount namespace of its own: when the benchmark
  // is killed, its own namespace (and with it the drive's file system) goes
  // first, flushed through the daemon, which is then ended; were the export
  // in the benchmark's namespace, the daemon could be the last process in it
  // and wait on itself while flushing the drive.
  g_slow->daemon = velno::Process::Start(
      "setpriv",
      {"--pdeathsig", "KILL", "--", "unshare", "-m", "--propagation", "private", "qemu-storage-daemon", "--blockdev",
       "driver=file,node-name=image,filename=" + option(image), "--object",
       "throttle-group,id=stick,x-bps-write=" + std::to_string(static_cast<uint64_t>(d.rate)), "--blockdev",
       "driver=throttle,node-name=stick,throttle-group=stick,file=image", "--export",
       "type=fuse,id=stick,node-name=stick,writable=on,mountpoint=" + option(exported)},
      o);
  // The export is up when the file's device, seen in the daemon's namespace,
  // is FUSE's, not the work folder's.
  const fs::path seen = "/proc/" + std::to_string(g_slow->daemon.Pid()) + "/root" + exported.string();
  struct stat folder_st {}, file_st {};
  ::stat(work.c_str(), &folder_st);
  for (int i = 0; i < 200; ++i) {
    if (::stat(seen.c_str(), &file_st) == 0 && file_st.st_dev != folder_st.st_dev) break;
    if (!g_slow->daemon.Running()) {
      g_slow->daemon.Wait();
      Fail("qemu-storage-daemon ended: " + velno::Trim(g_slow->daemon.Errors()));
    }
    ::usleep(50000);
  }
  if (file_st.st_dev == folder_st.st_dev) Fail("qemu-storage-daemon did not export " + exported.string() + " in 10 s");
  g_slow->loop = AttachLoop(seen);
  d.disk = g_slow->loop.name;
  d.partition = d.disk + "p1";
  d.counters = "/sys/block/" + d.disk.substr(5) + "/stat";
  AwaitPartition(d.disk, d.partition);
  AwaitPartition(d.disk, d.disk + "p2");
  Must("mkfs.vfat", {"-F", "32", "-n", "VELNO", d.partition});
  Must("mkfs.ext2", {"-q", "-F", "-i", "65536", d.disk + "p2"});
  fs::create_directories(d.folder);
  Must("mount", {d.disk + "p2", d.folder.string()});
  g_slow->mounted = d.folder;
  Sectors(d, work / "slow-mended-sector");
  return d;
}

// The tools archive's syslinux_linux: the real syslinux onto the partition
// (its last argument), then its ldlinux.sys into the folder that stands for
// that drive's mounted partition, where the job looks for it as on a mounted
// drive. The plain side runs the same wrapper.
void InstallSyslinuxWrapper(const fs::path& work, const fs::path& pf, std::vector<StandInDrive*> drives) {
  const fs::path wrapper = work / "wrapper";
  fs::create_directories(wrapper);
  std::ofstream script(wrapper / "syslinux_linux");
  script << "#!/bin/sh\nfor last; do :; done\n/usr/bin/syslinux \"$@\" || exit 1\ncase \"$last\" in\n";
  for (StandInDrive* d : drives) {
    if (d->folder.string().find('\'') != std::string::npos) Fail("the work folder's path holds a quote");
    script << "'" << d->partition << "') to='" << (d->folder / "VELNO/ldlinux.sys").string() << "' ;;\n";
  }
  script << "*) echo \"no stand-in drive at $last\" >&2; exit 1 ;;\nesac\n"
         << "MTOOLS_SKIP_CHECK=1 exec mcopy -o -i \"$last\" ::/VELNO/ldlinux.sys \"$to\"\n";
  script.close();
  fs::permissions(wrapper / "syslinux_linux", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  fs::rename(pf / "VELNO_1", pf / "tools.7z");  // 7z names an archive without ".7z" afresh
  Must((pf / "7z").string(), {"a", "-bd", "-y", (pf / "tools.7z").string(), "syslinux_linux"}, wrapper.string());
  fs::rename(pf / "tools.7z", pf / "VELNO_1");
  for (StandInDrive* d : drives) d->syslinux = wrapper / "syslinux_linux";
}

// Empties the drive's folder (the slow drive's is a mount point, kept).
void EmptyDrive(const StandInDrive& drive) {
  fs::create_directories(drive.folder);
  for (const fs::directory_entry& e : fs::directory_iterator(drive.folder)) fs::remove_all(e.path());
}

// Bytes written to the slow drive's device since it was attached (0 for the
// fast drive).
uint64_t DeviceBytesWritten(const StandInDrive& drive) {
  if (drive.counters.empty()) return 0;
  std::ifstream in(drive.counters);
  uint64_t field[7] = {};
  for (uint64_t& f : field) in >> f;
  if (!in) Fail("cannot read " + drive.counters.string());
  return field[6] * 512;  // sectors written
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
  std::vector<uint64_t> written;  // bytes written to the slow drive's device in each run
  // One run: work, then the flush of the file system that holds flushed,
  // timed together from a dropped page cache. A run that is not counted only
  // warms up. The run's check (outside the clock) ends the benchmark when the
  // run did not build what it should, then a failed flush ends it (a job that
  // left no image has nothing to flush: its own reason comes first). On the
  // slow drive the bytes its device took in the run are counted, and a run
  // whose device wrote faster than the throttle's rate ends the benchmark:
  // its figures would not be a stick's.
  void Run(bool counted, const std::function<void()>& work, const fs::path& flushed,
           const std::function<void()>& check, const StandInDrive* drive = nullptr) {
    double f = 0;
    uint64_t before = 0, after = 0;
    std::string flush_failure;
    const double t = Seconds([&] {
      if (drive) before = DeviceBytesWritten(*drive);
      work();
      f = Flush(flushed, flush_failure);
      if (drive) after = DeviceBytesWritten(*drive);
    });
    check();
    if (!flush_failure.empty()) Fail(flush_failure);
    if (drive && drive->rate > 0) {
      // The throttle lets a tenth of a second's bytes through at once.
      const double allowed = drive->rate * (t + 0.1) + (1 << 20);
      if (static_cast<double>(after - before) > allowed) {
        char why[200];
        std::snprintf(why, sizeof why, "the slow drive's throttle did not hold: %.1f MB in %.2f s (%.1f MB/s, set %.0f MB/s)",
                      (after - before) / 1e6, t, (after - before) / 1e6 / t, drive->rate / 1e6);
        Fail(why);
      }
    }
    if (!counted) return;
    total.push_back(t);
    flush.push_back(f);
    written.push_back(after - before);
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
  // Each run's time against the drive's limit: the bytes it wrote divided by
  // the drive's write rate.
  std::vector<double> AgainstLimit(double rate) const {
    std::vector<double> out;
    for (size_t i = 0; i < total.size() && i < written.size(); ++i)
      if (written[i] > 0) out.push_back(total[i] / (written[i] / rate));
    return out;
  }
  // The highest write rate of a run, in MB/s (bytes over its whole time).
  double HighestRate() const {
    double r = 0;
    for (size_t i = 0; i < total.size() && i < written.size(); ++i) r = std::max(r, written[i] / 1e6 / total[i]);
    return r;
  }
  double MedianWritten() const {
    return Median(std::vector<double>(written.begin(), written.end()));
  }
};

// The rounds of one comparison. Each side goes first in turn: the side that
// runs after a few GiB of write-back pays for it. A first round warms up and
// is not counted: the first run after the images were made measured 3 to 7 s
// slower than the rest, and it was always the job's.
void Rounds(const std::vector<std::function<void(bool counted)>>& sides) {
  const int n = static_cast<int>(sides.size());
  for (int run = -1; run < Runs(); ++run)
    for (int i = 0; i < n; ++i) sides[((run % n + n) % n + i) % n](run >= 0);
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
                    const char* unit, const char* what = "pairs") {
  if (pairs.empty()) return "not run";
  const auto [lo, hi] = std::minmax_element(pairs.begin(), pairs.end());
  const char* verdict = *hi <= goal ? "met" : *lo > goal ? "not met" : "not settled";
  char f[32], l[32], h[32], g[32], line[200];
  std::snprintf(f, sizeof f, format, figure);
  std::snprintf(l, sizeof l, format, *lo);
  std::snprintf(h, sizeof h, format, *hi);
  std::snprintf(g, sizeof g, "%.2f", goal);
  std::snprintf(line, sizeof line, "%s%s (%s %s to %s%s; goal <= %s%s: %s)", f, unit, what, l, h, unit, g, unit,
                verdict);
  return line;
}

constexpr double kIsoGoal = 1.10, kUsbGoal = 1.05, kWarmCostGoal = 0.15, kFirstCostGoal = 0.30;
// On the slow drive: each side's time at most 1.10 times the drive's limit.
constexpr double kLimitGoal = 1.10;

struct Figures {
  // job_usb_off: the Create USB job without the eager write-back of the drive.
  Side job_iso, plain_iso, job_usb, plain_usb, job_usb_off;
  // The median time of each step of the counted jobs (StepClock::Medians).
  std::string iso_steps, usb_steps;
  std::string Ratio(bool iso) const { return Figure(iso, RatioOf, iso ? kIsoGoal : kUsbGoal, "%.3f", ""); }
  std::string Cost(bool iso, double goal) const { return Figure(iso, CostOf, goal, "%.2f", " s"); }
  std::string RatioWithoutWriteBack() const {
    return Verdict(RatioOf(job_usb_off.Total(), plain_usb.Total()), Pairs(job_usb_off, plain_usb, RatioOf), kUsbGoal,
                   "%.3f", "");
  }
  // A side's time against the slow drive's limit (median and runs).
  static std::string Limit(const Side& side, double rate) {
    const std::vector<double> runs = side.AgainstLimit(rate);
    return Verdict(Median(runs), runs, kLimitGoal, "%.3f", "", "runs");
  }

 private:
  // The medians' figure and the pairs' of one comparison against its goal.
  std::string Figure(bool iso, double (*of)(double, double), double goal, const char* format, const char* unit) const {
    const Side& j = iso ? job_iso : job_usb;
    const Side& p = iso ? plain_iso : plain_usb;
    return Verdict(of(j.Total(), p.Total()), Pairs(j, p, of), goal, format, unit);
  }
};

// The clock around each step of a job: the time from each of its steps (and
// the points it reports within them) to the next, in milliseconds, where the
// job's time goes. The counted jobs' times are kept per side and printed as
// medians (Medians); with VELNO_BENCH_STEPS=1 each job also prints its own.
// The points of each item ("records <ID>", "extracted <ID>") add up under
// their first word. The clock reads cost nothing beside the steps.
class StepClock {
 public:
  void Attach(velno::CreationJob& job) {
    points_.clear();
    job.AtStep = [this](const std::string& point) { points_.emplace_back(point, std::chrono::steady_clock::now()); };
  }
  // The job of side ended: its steps, printed and (counted) kept.
  void Done(const std::string& title, const std::string& side, bool counted) {
    if (points_.empty()) return;
    points_.emplace_back("end", std::chrono::steady_clock::now());
    std::vector<std::pair<std::string, double>> steps;
    for (size_t i = 0; i + 1 < points_.size(); ++i) {
      std::string name = points_[i].first;
      for (const char* item : {"records ", "extracted "})
        if (name.rfind(item, 0) == 0) name.resize(std::string(item).size() - 1);
      const double ms = std::chrono::duration<double, std::milli>(points_[i + 1].second - points_[i].second).count();
      auto at = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == name; });
      if (at == steps.end()) steps.emplace_back(name, ms);
      else at->second += ms;
    }
    points_.clear();
    if (std::getenv("VELNO_BENCH_STEPS")) std::printf("  steps of %s %s (ms):%s\n", title.c_str(), side.c_str(), Line(steps).c_str());
    if (!counted) return;
    auto& kept = kept_[side];
    for (const auto& [name, ms] : steps) {
      auto at = std::find_if(kept.begin(), kept.end(), [&](const auto& s) { return s.first == name; });
      if (at == kept.end()) kept.emplace_back(name, std::vector<double>{ms});
      else at->second.push_back(ms);
    }
  }
  // The median of each step over the counted jobs of side ("" when none ran).
  std::string Medians(const std::string& side) const {
    const auto it = kept_.find(side);
    if (it == kept_.end()) return "";
    std::vector<std::pair<std::string, double>> steps;
    for (const auto& [name, runs] : it->second) steps.emplace_back(name, Median(runs));
    return Line(steps);
  }

 private:
  static std::string Line(const std::vector<std::pair<std::string, double>>& steps) {
    std::string line;
    char one[160];
    for (const auto& [name, ms] : steps) {
      std::snprintf(one, sizeof one, " %s %.0f;", name.c_str(), ms);
      line += one;
    }
    return line;
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> points_;
  std::map<std::string, std::vector<std::pair<std::string, std::vector<double>>>> kept_;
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

// What a comparison runs beyond its two Create USB sides.
struct Comparison {
  // The program folder's boot-files cache emptied before each job, as before
  // a user's first job or the first after a tools-archive update.
  bool first_job = false;
  // Create ISO beside its plain side (not on the slow drive).
  bool iso = true;
  // A third Create USB side: the job without the eager write-back of the drive.
  bool without_write_back = false;
};

// Both sides of each comparison end with their data on the disk: the image
// flushed after Create ISO and after genisoimage, the drive's file system
// flushed after Create USB (the job flushes what it must itself; the flush
// after it is then mostly empty) and after "7z x".
Figures Compare(const Selection& sel, const fs::path& work, const StandInDrive& drive, velno::EventLoop& loop,
                const Comparison& c = {}) {
  const fs::path temp = work / "Temp", iso = work / "out.iso", tree = work / "tree";
  const fs::path cache = fs::path(velno::ProgramFolder) / "cache";
  const bool slow = drive.rate > 0;
  const StandInDrive* counted_drive = slow ? &drive : nullptr;
  Figures f;
  StepClock steps;
  auto job_iso_run = [&](bool counted) {
    fs::remove_all(temp);
    fs::remove(iso);
    if (c.first_job) fs::remove_all(cache);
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
          steps.Done(sel.title, "Create ISO", counted);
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
  const std::string where = slow ? " on the slow drive" : "";
  auto usb_job = [&](bool counted, bool write_back) {
    EmptyDrive(drive);
    WriteSector(drive.disk, drive.pristine);
    if (c.first_job) fs::remove_all(cache);
    std::string failure;
    (write_back ? f.job_usb : f.job_usb_off).Run(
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
          job.EagerWriteBackOn = write_back;
          Prepare(job, sel, loop, temp);
          steps.Attach(job);
          job.Execute();
          steps.Done(sel.title + where, write_back ? "Create USB" : "Create USB without the eager write-back", counted);
          if (!job.Built) failure = NotBuilt(job);
        },
        drive.folder,
        [&] {
          if (failure.empty()) failure = NotBootable(drive);
          if (!failure.empty()) Fail(sel.title + ": a Create USB run" + where + ": " + failure);
        },
        counted_drive);
  };
  // The bare tools' bootable drive: the same data, syslinux onto the
  // partition and the mended first sector written as the job writes it.
  auto plain_usb_run = [&](bool counted) {
    EmptyDrive(drive);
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
            Fail(sel.title + ": a plain Create USB run" + where + ": " + failure);
        },
        counted_drive);
  };
  // Each comparison runs alone: with the Create USB runs between them, the
  // first Create ISO run of each round measured up to 4 s slower than the
  // second, whichever side it was.
  const bool run_iso = c.iso && Only() != "usb", run_usb = Only() != "iso";
  if (run_iso) Rounds({job_iso_run, plain_iso_run});
  if (run_usb) {
    fs::remove_all(temp);
    fs::remove_all(tree);
    fs::remove(iso);
    std::vector<std::function<void(bool)>> sides = {[&](bool counted) { usb_job(counted, true); }, plain_usb_run};
    if (c.without_write_back) sides.push_back([&](bool counted) { usb_job(counted, false); });
    Rounds(sides);
  }
  const std::string title = sel.title + (c.first_job ? ", first job" : "") + where;
  const std::string differs = Differences();
  if (run_iso)
    std::printf("%s: Create ISO: job %.2f s (flush after it %.2f s), 7z + genisoimage %.2f s (flush %.2f s), "
                "ratio %s%s\n",
                title.c_str(), f.job_iso.Total(), f.job_iso.FlushPart(), f.plain_iso.Total(), f.plain_iso.FlushPart(),
                f.Ratio(true).c_str(), differs.c_str());
  if (run_usb)
    std::printf("%s: Create USB, direct extraction: job %.2f s (flush after it %.2f s), 7z %.2f s (flush %.2f s), "
                "ratio %s%s\n",
                title.c_str(), f.job_usb.Total(), f.job_usb.FlushPart(), f.plain_usb.Total(), f.plain_usb.FlushPart(),
                f.Ratio(false).c_str(), differs.c_str());
  if (run_usb && c.without_write_back)
    std::printf("%s: Create USB without the eager write-back: job %.2f s (flush after it %.2f s), ratio %s%s\n",
                title.c_str(), f.job_usb_off.Total(), f.job_usb_off.FlushPart(), f.RatioWithoutWriteBack().c_str(),
                differs.c_str());
  if (slow && run_usb) {
    const double rate = drive.rate;
    std::printf("%s: the drive's limit (bytes written / %.0f MB/s): job %.1f MB, %.2f s; 7z %.1f MB, %.2f s; "
                "highest write rate of a run %.1f MB/s\n",
                title.c_str(), rate / 1e6, f.job_usb.MedianWritten() / 1e6, f.job_usb.MedianWritten() / rate,
                f.plain_usb.MedianWritten() / 1e6, f.plain_usb.MedianWritten() / rate,
                std::max({f.job_usb.HighestRate(), f.plain_usb.HighestRate(), f.job_usb_off.HighestRate()}));
    std::printf("%s: against the drive's limit: job %s; 7z %s%s%s\n", title.c_str(),
                Figures::Limit(f.job_usb, rate).c_str(), Figures::Limit(f.plain_usb, rate).c_str(),
                c.without_write_back ? "; without the eager write-back " : "",
                c.without_write_back ? Figures::Limit(f.job_usb_off, rate).c_str() : "");
  }
  if (std::getenv("VELNO_BENCH_EVERY_RUN")) {
    if (run_iso)
      std::printf("  runs (s): Create ISO job %s; plain %s\n", f.job_iso.Runs().c_str(), f.plain_iso.Runs().c_str());
    if (run_usb)
      std::printf("  runs (s): Create USB job %s; plain %s%s%s\n", f.job_usb.Runs().c_str(),
                  f.plain_usb.Runs().c_str(), c.without_write_back ? "; without the eager write-back " : "",
                  c.without_write_back ? f.job_usb_off.Runs().c_str() : "");
  }
  if (run_iso) f.iso_steps = steps.Medians("Create ISO");
  if (run_usb) f.usb_steps = steps.Medians("Create USB");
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

// The generated selection's sizes in GiB on the slow drive: 1, or
// VELNO_BENCH_SLOW_GIB (a list; "none" leaves it out). A GiB takes about 36 s
// a run at 30 MB/s.
std::vector<int> SlowSizes() {
  const char* env = std::getenv("VELNO_BENCH_SLOW_GIB");
  std::vector<int> sizes;
  if (env && std::string(env) == "none") return sizes;
  for (const std::string& part : velno::SplitList(env && *env ? env : "1", ','))
    if (const auto n = velno::ReadDecimal(part, 0, 64)) sizes.push_back(static_cast<int>(*n));
  if (sizes.empty()) Fail(std::string("VELNO_BENCH_SLOW_GIB is neither a list of GiB nor \"none\": ") + env);
  return sizes;
}

// The many-files selection's MiB on the slow drive: 512, or
// VELNO_BENCH_SLOW_MANY_MIB (0 leaves it out).
int SlowManyMiB() {
  const char* env = std::getenv("VELNO_BENCH_SLOW_MANY_MIB");
  const std::optional<uint64_t> n = env ? velno::ReadDecimal(env, 0, 16384) : std::nullopt;
  return n ? static_cast<int>(*n) : 512;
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
  velno::AdmitProgramFolder();  // as the start does once the folder's check passed
  velno::DataKey = velno::BuildDataKey();
  velno::ActiveFileKey = velno::DataKey;
  // The slow drive's mounts live in a mount namespace of the benchmark's own,
  // which goes with it however it ends.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    Fail("cannot make a private mount namespace");
  StandInDrive drive = MakeStandInDrive(work);
  // The slow drive has Create USB runs only.
  const std::vector<int> slow_sizes = Only() == "iso" ? std::vector<int>{} : SlowSizes();
  const int slow_mib = Only() == "iso" ? 0 : SlowManyMiB();
  std::optional<StandInDrive> slow;
  if (!slow_sizes.empty() || slow_mib > 0) {
    // Room for the largest selection and the boot files.
    uint64_t largest = static_cast<uint64_t>(slow_mib) << 20;
    for (int gib : slow_sizes) largest = std::max(largest, static_cast<uint64_t>(gib) << 30);
    slow = MakeSlowDrive(work, largest + largest / 8 + (256ULL << 20), SlowMBps());
  }
  std::vector<StandInDrive*> drives = {&drive};
  if (slow) drives.push_back(&*slow);
  InstallSyslinuxWrapper(work, pf, drives);

  const std::string start_load = Load();
  velno::QueuedEventLoop loop;
  std::vector<std::string> summary;
  const std::string differs = Differences();
  Comparison with_off;
  with_off.without_write_back = true;
  // A comparison left out with VELNO_BENCH_ONLY has no summary line.
  auto ratios = [&](const std::string& title, const Figures& f) {
    if (Only() != "usb") summary.push_back(title + ": Create ISO ratio " + f.Ratio(true) + differs);
    if (Only() != "iso")
      summary.push_back(title + ": Create USB ratio " + f.Ratio(false) + "; without the eager write-back " +
                        f.RatioWithoutWriteBack() + differs);
  };
  Comparison on_slow;
  on_slow.iso = false;
  on_slow.without_write_back = true;
  auto slow_ratios = [&](const std::string& title, const Figures& f) {
    const std::string t = title + " on the slow drive (" + std::to_string(SlowMBps()) + " MB/s)";
    summary.push_back(t + ": Create USB ratio " + f.Ratio(false) + "; without the eager write-back " +
                      f.RatioWithoutWriteBack() + differs);
    summary.push_back(t + ": against the drive's limit: job " + Figures::Limit(f.job_usb, slow->rate) + "; 7z " +
                      Figures::Limit(f.plain_usb, slow->rate) + "; without the eager write-back " +
                      Figures::Limit(f.job_usb_off, slow->rate));
    char rate[120];
    std::snprintf(rate, sizeof rate, ": the throttle held (highest write rate of a run %.1f MB/s)",
                  std::max({f.job_usb.HighestRate(), f.plain_usb.HighestRate(), f.job_usb_off.HighestRate()}));
    summary.push_back(t + rate);
  };
  for (int gib : sizes) {
    ratios("generated " + std::to_string(gib) + " GiB",
           Compare(Generated(work, pf, gib), work, drive, loop, with_off));
    fs::remove_all(work / "images");
  }
  if (const int mib = ManyMiB(); mib > 0) {
    const Selection many = ManyFiles(work, pf, mib);
    ratios(many.title, Compare(many, work, drive, loop, with_off));
    fs::remove_all(work / "images");
  }
  for (int gib : slow_sizes) {
    slow_ratios("generated " + std::to_string(gib) + " GiB",
                Compare(Generated(work, pf, gib), work, *slow, loop, on_slow));
    fs::remove_all(work / "images");
  }
  if (slow_mib > 0) {
    const Selection many = ManyFiles(work, pf, slow_mib);
    slow_ratios(many.title, Compare(many, work, *slow, loop, on_slow));
    fs::remove_all(work / "images");
  }
  const Selection road = Road(work, pf);
  const Figures warm = Compare(road, work, drive, loop);
  Comparison first_job;
  first_job.first_job = true;
  const Figures first = Compare(road, work, drive, loop, first_job);
  summary.push_back("road fixture: the job's fixed cost beyond the plain side, next job: Create ISO " +
                    warm.Cost(true, kWarmCostGoal) + ", Create USB " + warm.Cost(false, kWarmCostGoal) + differs);
  summary.push_back("road fixture: the job's fixed cost beyond the plain side, first job (boot-files cache emptied): "
                    "Create ISO " + first.Cost(true, kFirstCostGoal) + ", Create USB " +
                    first.Cost(false, kFirstCostGoal) + differs);
  // Where the fixed cost goes: the road fixture's jobs step by step.
  for (const auto& [which, f] : {std::pair<const char*, const Figures*>{"next job", &warm}, {"first job", &first}}) {
    if (Only() != "usb")
      summary.push_back(std::string("road fixture, ") + which + ": Create ISO steps (median ms):" + f->iso_steps);
    if (Only() != "iso")
      summary.push_back(std::string("road fixture, ") + which + ": Create USB steps (median ms):" + f->usb_steps);
  }
  summary.push_back("load (1, 5, 15 minutes) at the start: " + start_load + ", at the end: " + Load());
  std::printf("\n");
  for (const std::string& l : summary) std::printf("%s\n", l.c_str());
  Release();
  if (!std::getenv("VELNO_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
