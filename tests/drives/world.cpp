/*
 * Builds a throwaway disk setup for tests. Each WorldDisk gets a sparse image partitioned by
 * sfdisk, attached to a loop device with partition scanning, and optionally formatted FAT32. Its
 * device numbers are then read from sysfs while the host /dev is still visible. The process then
 * enters its own mount namespace, mounts empty tmpfs over /dev and /mnt, and recreates only the
 * needed character nodes, the disks under their aliases, the loop disks and the by-id, by-label
 * and by-uuid links. Finally it writes fdisk, mount and umount scripts into the work folder and
 * points Tools() at them; the destructor undoes the steps in reverse.
 */
#include "world.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "drives/tools.h"
#include "fakes.h"

namespace velno::test {

namespace fs = std::filesystem;

namespace {

// Runs the line through /bin/sh -c with stderr merged into stdout, so the returned text also
// carries error messages; when ok is given it is set to whether the exit code was 0.
std::string Run(const std::string& line, bool* ok = nullptr) {
  ProcessOptions o;
  o.err = Stream::ToStdout;
  ProcessResult r = RunProcess("/bin/sh", {"-c", line}, o);
  if (ok) *ok = r.exit_code == 0;
  return r.output;
}

// The sysfs dev file holds major:minor text such as 7:0; the colon is read into a char and
// discarded, and the stream state after the last extraction is the result, so a missing file or
// malformed text gives false.
bool ReadDevNumber(const std::string& kernel_name, unsigned& maj, unsigned& min) {
  std::ifstream in("/sys/class/block/" + kernel_name + "/dev");
  char colon = 0;
  return static_cast<bool>(in >> maj >> colon >> min);
}

}  // namespace

// Checks root, then /dev/loop-control, then a trial unshare, stopping at the first failure and
// writing its reason through why, which must not be null.
bool WorldAvailable(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root (loop devices, mount namespaces)";
    return false;
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    *why = "no loop devices on this machine";
    return false;
  }
  bool ok = false;
  // A separate unshare running true proves mount namespaces work here before this process commits
  // to entering one itself.
  Run("unshare -m --propagation private true", &ok);
  if (!ok) {
    *why = "mount namespaces are not available";
    return false;
  }
  return true;
}

// Build runs inside the constructor, so callers must check ok() and error() before using any disk;
// the destructor cleans up whatever Build got to.
DriveWorld::DriveWorld(std::vector<WorldDisk> disks, const std::string& workdir)
    : disks_(std::move(disks)), workdir_(workdir) {
  ok_ = Build();
}

// Build pairs this with a comma expression, return Fail(...), false, to stop at the first failing
// step.
void DriveWorld::Fail(const std::string& why) {
  error_ = why;
  ok_ = false;
}

// Appends p and the number to the loop path, so /dev/loop3 and 2 give /dev/loop3p2; disk is not
// range checked, and loop is only filled once Build has run.
std::string DriveWorld::LoopPartition(size_t disk, int n) const {
  return disks_[disk].loop + "p" + std::to_string(n);
}

bool DriveWorld::Build() {
  // 1. Images and loop devices, partition nodes, file systems.
  for (WorldDisk& d : disks_) {
    d.image = workdir_ + "/" + d.alias + ".img";
    bool ok = false;
    Run("truncate -s " + std::to_string(d.size_mb) + "M " + d.image, &ok);
    std::ofstream(workdir_ + "/" + d.alias + ".sfdisk") << d.sfdisk;
    // sfdisk reads the partition script from a file written next to the image, and its captured
    // output, stderr included, becomes the failure reason.
    std::string out = Run("sfdisk -q " + d.image + " < " + workdir_ + "/" + d.alias + ".sfdisk", &ok);
    if (!ok) return Fail("sfdisk: " + out), false;
    // -f takes the first free loop device, -P makes the kernel scan its partitions, and --show
    // prints the chosen path with a trailing newline that the next line trims.
    d.loop = Run("losetup -fP --show " + d.image, &ok);
    while (!d.loop.empty() && (d.loop.back() == '\n' || d.loop.back() == ' ')) d.loop.pop_back();
    if (!ok || d.loop.empty()) return Fail("losetup: " + d.loop), false;
    // Failures of partx and udevadm are ignored on purpose; the wait loops below decide whether
    // the nodes appeared.
    Run("partx -a " + d.loop + " 2>/dev/null; udevadm settle 2>/dev/null; true");
    // Polls at most 50 times at 100 ms, about five seconds, for the first partition node; running
    // out of time is not treated as an error here.
    for (int i = 0; i < 50 && ::access((d.loop + "p1").c_str(), F_OK) != 0; ++i) ::usleep(100000);
    for (const auto& [n, label] : d.fat) {
      std::string node = d.loop + "p" + std::to_string(n);
      for (int i = 0; i < 50 && ::access(node.c_str(), F_OK) != 0; ++i) ::usleep(100000);
      // An empty label leaves out -n, so the file system has no label and later gets no by-label
      // link.
      out = Run("mkfs.vfat -F 32 " + (label.empty() ? std::string() : "-n " + label + " ") + node, &ok);
      if (!ok) return Fail("mkfs.vfat: " + out), false;
    }
  }

  // 2. Device numbers of the disks and their partitions.
  struct Node {
    std::string name;
    unsigned maj, min;
  };
  std::vector<Node> nodes;
  for (const WorldDisk& d : disks_) {
    // The kernel name is the last path component, for example loop3 from /dev/loop3, which names
    // its folder under /sys/class/block.
    std::string kernel = fs::path(d.loop).filename().string();
    unsigned maj = 0, min = 0;
    if (!ReadDevNumber(kernel, maj, min)) return Fail("no device number for " + kernel), false;
    nodes.push_back({d.alias, maj, min});
    // Partitions 1 to 16 are probed and numbers without a sysfs entry are skipped, so gaps in the
    // table are fine; alias sdz with partition 1 yields node sdz1.
    for (int n = 1; n <= 16; ++n)
      if (ReadDevNumber(kernel + "p" + std::to_string(n), maj, min))
        nodes.push_back({d.alias + std::to_string(n), maj, min});
  }
  std::vector<Node> chars;
  // These numbers must be taken from the host /dev now, because after the tmpfs mount below they
  // can no longer be stat'ed; devices absent on this machine are left out.
  for (const char* c : {"null", "zero", "random", "urandom", "fuse", "tty", "loop-control"}) {
    struct stat st {};
    if (::stat((std::string("/dev/") + c).c_str(), &st) == 0) chars.push_back({c, major(st.st_rdev), minor(st.st_rdev)});
  }
  std::vector<Node> loops;  // the loop disks stay reachable (QEMU, losetup -d are outside)
  for (const WorldDisk& d : disks_) {
    struct stat st {};
    if (::stat(d.loop.c_str(), &st) == 0)
      loops.push_back({fs::path(d.loop).filename().string(), major(st.st_rdev), minor(st.st_rdev)});
  }

  // 3. The private namespace with fresh /dev and /mnt.
  original_ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  // The original namespace is opened before unsharing so the destructor can return to it with
  // setns.
  if (original_ns_ < 0 || ::unshare(CLONE_NEWNS) != 0) return Fail("unshare failed"), false;
  // Set as soon as the process is inside the new namespace, so the destructor unmounts and returns
  // even when a later step fails.
  entered_ = true;
  // Making every mount private keeps the tmpfs mounts below from propagating to the host's /dev
  // and /mnt.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("make-private failed"), false;
  if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) return Fail("tmpfs on /mnt failed"), false;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return Fail("tmpfs on /dev failed"), false;
  for (const Node& c : chars) {
    std::string p = "/dev/" + c.name;
    ::mknod(p.c_str(), S_IFCHR | 0666, makedev(c.maj, c.min));
  }
  // Aliased block nodes carry the loop devices' numbers, so /dev/sdz1 opens the same partition as
  // the matching loop partition.
  for (const Node& b : nodes) ::mknod(("/dev/" + b.name).c_str(), S_IFBLK | 0660, makedev(b.maj, b.min));
  for (const Node& b : loops) ::mknod(("/dev/" + b.name).c_str(), S_IFBLK | 0660, makedev(b.maj, b.min));
  ::symlink("/proc/self/fd", "/dev/fd");
  ::symlink("/proc/self/fd/0", "/dev/stdin");
  ::symlink("/proc/self/fd/1", "/dev/stdout");
  ::symlink("/proc/self/fd/2", "/dev/stderr");
  fs::create_directories("/dev/shm");
  fs::create_directories("/dev/disk/by-id");
  fs::create_directories("/dev/disk/by-label");
  fs::create_directories("/dev/disk/by-uuid");

  // 4. Device links as udev would make them, from the real file systems.
  for (const WorldDisk& d : disks_) {
    for (int n = 1; n <= 16; ++n) {
      std::string part = d.alias + std::to_string(n);
      // The alias nodes made above tell which partitions exist.
      if (::access(("/dev/" + part).c_str(), F_OK) != 0) continue;
      if (!d.by_id.empty())
        ::symlink(("../../" + part).c_str(), ("/dev/disk/by-id/" + d.by_id + "-part" + std::to_string(n)).c_str());
      // The /dev/null cache makes blkid probe the device now; an unformatted partition yields
      // empty text and gets no link.
      std::string label = Run("blkid -c /dev/null -s LABEL -o value /dev/" + part);
      std::string uuid = Run("blkid -c /dev/null -s UUID -o value /dev/" + part);
      for (std::string* s : {&label, &uuid})
        while (!s->empty() && s->back() == '\n') s->pop_back();
      if (!label.empty()) ::symlink(("../../" + part).c_str(), ("/dev/disk/by-label/" + label).c_str());
      if (!uuid.empty()) ::symlink(("../../" + part).c_str(), ("/dev/disk/by-uuid/" + uuid).c_str());
    }
  }

  // 5. Programs: fdisk lists the aliased disks; mount puts a tmpfs stand-in in
  //    place of the FAT driver this kernel lacks, under the device's name. A
  //    FAT partition's files are copied into the stand-in when it is mounted
  //    and back (mtools) when it is unmounted, so they outlive a remount.
  std::string disks_arg;
  // Every alias is appended to the fdisk command line, so fdisk lists exactly these disks whatever
  // the caller passes.
  for (const WorldDisk& d : disks_) disks_arg += " /dev/" + d.alias;
  WriteScript(workdir_ + "/fdisk", "exec /sbin/fdisk \"$@\"" + disks_arg + "\n");
  // The script logs its arguments and then accepts only the form -o options device folder with $3
  // a block device, exiting 32 otherwise.
  WriteScript(workdir_ + "/mount",
              "echo \"$*\" >> " + workdir_ + "/mount.calls\n"
              "[ \"$1\" = \"-o\" ] || exit 32\n"
              "[ -b \"$3\" ] || exit 32\n"
              "/bin/mount -t tmpfs -o size=16m \"$3\" \"$4\" || exit 32\n"
              "if [ \"$(blkid -c /dev/null -s TYPE -o value \"$3\")\" = vfat ]; then\n"
              "  MTOOLS_SKIP_CHECK=1 mcopy -s -n -i \"$3\" '::/*' \"$4/\" 2>/dev/null\n"
              "fi\n"
              "exit 0\n");
  // Looks up the last mount whose device or folder equals the argument, and for a vfat device
  // copies every top-level entry, hidden ones included, back with overwrite before unmounting.
  WriteScript(workdir_ + "/umount",
              "echo \"$*\" >> " + workdir_ + "/umount.calls\n"
              "line=$(awk -v t=\"$1\" '$1 == t || $2 == t {print $1 \" \" $2}' /proc/self/mounts | tail -n 1)\n"
              "dev=${line%% *} folder=${line#* }\n"
              "if [ -n \"$line\" ] && [ -b \"$dev\" ] &&\n"
              "   [ \"$(blkid -c /dev/null -s TYPE -o value \"$dev\")\" = vfat ]; then\n"
              "  (cd \"$folder\" && for f in * .[!.]*; do\n"
              "    [ -e \"$f\" ] && MTOOLS_SKIP_CHECK=1 mcopy -s -o -i \"$dev\" \"$f\" ::/\n"
              "  done)\n"
              "fi\n"
              "exec /bin/umount \"$1\"\n");
  // The code under test reaches these programs through Tools(), so it runs the scripts in place of
  // the system ones.
  Tools().fdisk = workdir_ + "/fdisk";
  Tools().mount = workdir_ + "/mount";
  Tools().umount = workdir_ + "/umount";
  return true;
}

// Each returns the log its script appended to, one line per call.
std::string DriveWorld::MountCalls() const { return ReadFile(workdir_ + "/mount.calls"); }
std::string DriveWorld::UmountCalls() const { return ReadFile(workdir_ + "/umount.calls"); }

DriveWorld::~DriveWorld() {
  if (entered_) {
    // Lazy unmounts of everything under /mnt, with the reverse sort putting nested folders before
    // their parents.
    Run("for m in $(awk '$2 ~ \"^/mnt/\" {print $2}' /proc/self/mounts | sort -r); do umount -l $m; done");
    std::string cwd = fs::current_path().string();
    // The path taken before setns is entered again once the process is back in the original
    // namespace.
    if (original_ns_ >= 0 && ::setns(original_ns_, CLONE_NEWNS) == 0) ::chdir(cwd.c_str());
  }
  if (original_ns_ >= 0) ::close(original_ns_);
  // Loops are detached only after leaving the private namespace, with errors ignored; a disk whose
  // losetup never ran has an empty loop and is skipped.
  for (const WorldDisk& d : disks_)
    if (!d.loop.empty()) Run("losetup -d " + d.loop + " 2>/dev/null; true");
}

}  // namespace velno::test
