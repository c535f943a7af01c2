// The last step of the creation job: syslinux onto the drive (with a boot
// record that BIOS can start), or the image built by genisoimage.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/root.h"
#include "creation/create_fs.h"
#include "creation/create_job.h"
#include "creation/create_text.h"
#include "creation/selftests.h"
#include "drives/drive_scan.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

bool SplitPartitionDevice(const std::string& partition, std::string* disk, int* number) {
  size_t end = partition.size();
  size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(partition[digits - 1]))) --digits;
  if (digits == end || digits == 0) return false;
  std::string base = partition.substr(0, digits);
  const bool numbered_disk =
      base.size() >= 2 && base.back() == 'p' && std::isdigit(static_cast<unsigned char>(base[base.size() - 2]));
  if (numbered_disk) {
    base.pop_back();  // "/dev/loop3p1", "/dev/nvme0n1p2", "/dev/mmcblk0p1"
  } else if (base.rfind("/dev/loop", 0) == 0 || base.rfind("/dev/nvme", 0) == 0 || base.rfind("/dev/mmcblk", 0) == 0) {
    return false;  // a whole device of a kind whose partitions end in "p<n>"
  }
  *disk = base;
  const std::optional<uint64_t> n = ReadDecimal(partition.substr(digits), 1, 4);
  if (!n) return false;
  *number = static_cast<int>(*n);
  return true;
}

namespace {

constexpr size_t kTable = 446;  // the four 16-byte partition entries
constexpr size_t kEntry = 16;

unsigned char Byte(const std::string& sector, size_t at) { return static_cast<unsigned char>(sector[at]); }

}  // namespace

BootRecordNeeds CheckBootRecord(const std::string& sector, int number) {
  BootRecordNeeds needs;
  if (sector.size() < 512 || number < 1 || number > 4) return needs;
  needs.mbr = Byte(sector, 510) == 0x55 && Byte(sector, 511) == 0xAA;
  if (!needs.mbr) return needs;
  for (int n = 1; n <= 4; ++n) needs.gpt = needs.gpt || Byte(sector, kTable + kEntry * (n - 1) + 4) == 0xEE;
  if (needs.gpt) return needs;
  needs.boot_code = true;
  for (size_t i = 0; i < 440; ++i)
    if (sector[i] != 0) needs.boot_code = false;
  for (int n = 1; n <= 4; ++n) {
    const unsigned char status = Byte(sector, kTable + kEntry * (n - 1));
    if (n == number ? status != 0x80 : status == 0x80) needs.active = true;
  }
  return needs;
}

std::string MendBootRecord(const std::string& sector, int number, const std::string& boot_code) {
  std::string mended = sector.substr(0, 512);
  if (boot_code.size() == 440) mended.replace(0, 440, boot_code);
  for (int n = 1; n <= 4; ++n) {
    char& status = mended[kTable + kEntry * (n - 1)];
    if (n == number)
      status = static_cast<char>(0x80);
    else if (static_cast<unsigned char>(status) == 0x80)
      status = 0;
  }
  return mended;
}

namespace {

// The folders where sudo finds a root command (its secure path): a job that
// runs as root without sudo looks there too, never on the user's PATH.
constexpr const char* kRootPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The program's path, "" when none of those folders holds it.
std::string RootProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const char* folder : kRootPath) {
    const std::string path = std::string(folder) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

void CreationJob::StartSudoProbe() {
  if (::geteuid() == 0) return;  // root needs no sudo
  sudo_asks_ = std::async(std::launch::async, [] { return SudoAsksPassword(); }).share();
}

// As RunAsRoot, with the job's one probe: the password goes to sudo's
// standard input only when sudo asks for one, never to the child. A job that
// already runs as root starts the program itself (sudo would only add its
// start-up).
ProcessResult CreationJob::Root(const std::string& program, const std::vector<std::string>& args) {
  if (::geteuid() == 0) {
    ProcessResult failed;
    const std::string path = RootProgram(program);
    if (path.empty()) {
      failed.errors = program + ": command not found";
      return failed;
    }
    try {
      return RunProcess(path, args);
    } catch (const ProcessError& e) {
      failed.errors = e.what();
      return failed;
    }
  }
  if (!sudo_asks_.valid()) StartSudoProbe();
  const bool asks = sudo_asks_.get();
  ProcessOptions options;
  if (asks) options.input = SudoPassword + "\n";
  ProcessResult r = RunProcess("sudo", SudoArgs(program, args, asks), options);
  if (options.input) WipeString(*options.input);
  return r;
}

// The outside programs are the drive tools' (drives/tools.h), as the scan and
// the formatting run them. Only the mount the job works on goes: the
// program's own (the scan's, or the job's second mount of a drive the user
// had mounted elsewhere, whose mount stays); the new mount at the next free
// folder takes its place, and is the job's own to release when the old one was.
std::string CreationJob::RemountPartition() {
  const std::string point = FreeMountPoint();
  // What the job wrote goes onto the drive, or the job fails, before the
  // unmount (which tells no write error); the new mount is held afresh.
  FlushDrive();
  drive_fs_.Release();
  RunRoot(Tools().umount, {MountPoint});
  if (LowerAscii(FileSystem) == "fat32") RunRoot(Tools().dosfslabel, {DeviceUSB, "VELNO"});
  if (!create::IsFolder(point)) RunRoot(Tools().mkdir, {"-p", point});
  RunRoot(Tools().mount, {"-o", DriveMountOptions(), DeviceUSB, point});  // owned by the user, not world-writable
  if (DriveMount) DriveMount->MovedTo(point);
  drive_fs_.Hold(point);
  return point;
}

// A drive whose boot record holds no boot code, or whose partition is not
// the one active entry, never reaches syslinux: give it syslinux's boot code
// (the partition table stays as it is) and the active mark on its partition
// alone. A GPT disk's protective MBR is left alone. "" when the record can
// start syslinux, else why not (the boot code is missing and cannot be given).
std::string CreationJob::EnsureBootRecord() {
  std::string disk;
  int number = 0;
  if (!SplitPartitionDevice(PartitionUSB, &disk, &number)) return "";
  ProcessResult sector = Root("dd", {"if=" + disk, "bs=512", "count=1", "status=none"});
  BootRecordNeeds needs = CheckBootRecord(sector.output, number);
  if (needs.gpt) {
    Report(" ...%s has a GPT partition table: its boot record is left as it is", {disk});
    WriteLog("Boot record of %s is a GPT protective MBR: not changed", {disk});
    return "";
  }
  if (!needs.mbr || (!needs.boot_code && !needs.active)) return "";
  std::string boot_code;
  create::ArchiveTool mbr("mbr.bin", StagedTool("syslinux/mbr.bin"));
  if (needs.boot_code) {
    if (mbr.Path().empty() || create::FileSizeOrMinusOne(mbr.Path()) != 440)
      WriteLog("Boot code of %s missing, mbr.bin not found in the tools archive", {disk});
    else
      try {
        boot_code = create::ReadWholeFile(mbr.Path());
      } catch (const std::exception& e) {
        WriteLog("Boot code not read: %s", {e.what()});
      }
    if (boot_code.size() != 440) boot_code.clear();
  }
  // Without boot code the firmware finds nothing to start on the drive.
  const std::string no_code = "the boot record of " + disk + " holds no boot code";
  if (needs.boot_code && boot_code.empty()) return no_code + " and the tools archive gives none";
  if (boot_code.empty() && !needs.active) return "";
  // The mended sector goes back in one write, from a file of our own in the
  // job's temporary folder, which no other account can change.
  std::string why;
  const std::shared_ptr<JobFolder> temp = TemporaryFolder(&why);
  std::string name;
  const int fd = temp ? temp->Folder().CreateTemp("mbr-", &name) : -1;
  if (fd < 0) return needs.boot_code ? no_code + ": " + (temp ? std::strerror(errno) : why) : "";
  const std::string mended = MendBootRecord(sector.output, number, boot_code);
  bool wrote = ::write(fd, mended.data(), mended.size()) == static_cast<ssize_t>(mended.size());
  ::close(fd);
  if (wrote) {
    ProcessResult r = Root("dd", {"if=" + temp->Folder().ToolPath(name), "of=" + disk, "bs=512", "count=1",
                                  "conv=notrunc,fsync", "status=none"});
    const std::string outcome = r.Ok() ? "" : " failed";
    if (!boot_code.empty()) WriteLog("Boot code written to %s%s", {disk, outcome});
    if (needs.active)
      WriteLog("Partition %s of %s marked the only active one%s", {std::to_string(number), disk, outcome});
    wrote = r.Ok();
  }
  temp->Folder().Remove(name);
  return needs.boot_code && !wrote ? no_code + ": its boot code was not written" : "";
}

bool CreationJob::MakeUSBBootable() {
  const LogLine starting(" ...%s -->", {MsgWords("rsstartusbboot")});
  StatusText = starting.text();
  StatusPanel = 1;
  SyncPanelText();
  Report(starting);
  create::ArchiveTool tool("syslinux_linux", StagedTool("syslinux_linux"));
  if (!ContainsNoCase(LabelUSB, "VELNO")) {
    WriteLog("Adding MtoolSkip");
    WriteLog("MtoolSkip added; rename label of USB %s", {PartitionUSB});
    MountPoint = RemountPartition();
  }
  // The drive mounted anew is the job's place too.
  const RootJobTools remounted({MountPoint});
  WriteLog("Fixing syslinux");
  if (!tool.Path().empty()) {
    ProcessResult r = Root("env", {"MTOOLS_SKIP_CHECK=1", tool.Path(), "-i", "-f", "-d", "/VELNO", PartitionUSB});
    if (!r.Ok()) WriteLog("syslinux ended with %s: %s", {std::to_string(r.exit_code), Trim(r.errors)});
  } else {
    WriteLog("syslinux_linux not found in the tools archive");
  }
  WriteLog("Syslinux fixed");
  if (create::PathExists(MountPoint + "/VELNO/ldlinux.sys")) {
    if (const std::string why = EnsureBootRecord(); !why.empty()) {
      WriteLog("USB not bootable: %s", {why});
      Report("%s (%s)", {MsgWords("rsusbnobootable"), why});
      return false;
    }
    Panel("...USB Bootable", 1);
    Report(" ...%s!", {MsgWords("rsusbbootable2")});
    WriteLog("USB bootable");
    return true;
  }
  Report(MsgWords("rsusbnobootable"));
  WriteLog("USB not bootable");
  return false;
}

namespace {

// A path as genisoimage reads it in a graft point ("=" and "\" escaped).
std::string GraftEscaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A private folder for the image's list, made in the job's temporary folder
// (both the job's own, mode 0700) and removed with it: genisoimage reads the
// list and the empty folder below the held folder's ToolPath().
class ImageList {
 public:
  explicit ImageList(CreateJob& job) {
    std::string why;
    job_folder_ = job.TemporaryFolder(&why);
    if (!job_folder_) throw std::runtime_error("no folder for the image's list: " + why);
    folder_ = HeldFolder::MakeOwn(job_folder_->Folder(), "velno-image-", &why);
    if (!folder_) throw std::runtime_error("no folder for the image's list: " + why);
    name_ = folder_.Path().substr(folder_.Path().rfind('/') + 1);
    if (!folder_.MakeFolder("empty", 0700))
      throw std::system_error(errno, std::generic_category(), "no folder for the image's list");
  }
  ~ImageList() {
    if (folder_) job_folder_->Folder().RemoveTree(name_);
  }
  ImageList(const ImageList&) = delete;
  ImageList& operator=(const ImageList&) = delete;
  void Write(const std::string& text) const {
    const int fd = folder_.CreateNew("list");
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the image's list");
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    const bool closed = ::close(fd) == 0;
    if (done != text.size() || !closed)
      throw std::system_error(EIO, std::generic_category(), "cannot write the image's list");
  }
  std::string List() const { return folder_.ToolPath("list"); }
  // Named in the list, which genisoimage reads: below the list's folder as
  // it inherits it (the list's own path hands it over).
  std::string Empty() const { return "/proc/self/fd/" + std::to_string(folder_.Fd()) + "/empty"; }
  int Fd() const { return folder_.Fd(); }

 private:
  std::shared_ptr<JobFolder> job_folder_;
  HeldFolder folder_;
  std::string name_;
};

// The image being built under a temporary name in the image's folder: the
// file the job made there (no link followed) and holds open. genisoimage
// writes into that very file (its /proc path), so whatever another account
// puts under the temporary name meanwhile is never written through; the mode
// is set on the open file, and the image takes its name through the held
// folder only while the name is still the job's file. Unless kept, the
// temporary name goes with the object while it names the job's file.
class PartialImage {
 public:
  PartialImage(const HeldFolder& folder, int fd, std::string name)
      : folder_(folder), fd_(fd), name_(std::move(name)) {}
  ~PartialImage() {
    if (!kept_ && IsMine(name_)) folder_.Remove(name_);
    ::close(fd_);
  }
  PartialImage(const PartialImage&) = delete;
  PartialImage& operator=(const PartialImage&) = delete;
  std::string ToolPath() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }
  int64_t Size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  // Gives the image its name: "" when it has it, else why not.
  // In a folder of the person who started the program the image is his, as
  // if he had made it (given on the open file, core/fs_identity.h); either
  // way it is readable by all and changed by its owner only (0644), never
  // 0777, which would let every account replace it.
  std::string Keep(const std::string& image) {
    if (struct stat in {}; folder_.StatSelf(&in)) GiveToStarter(fd_, in);
    if (::fchmod(fd_, 0644) != 0) return std::strerror(errno);
    if (!IsMine(name_)) return name_ + " is no longer the file the job wrote: another account changed it";
    if (!folder_.Rename(name_, image)) return std::strerror(errno);
    kept_ = true;
    if (IsMine(image)) return "";
    // Another account put its own file under the temporary name as it was
    // renamed: that file is taken away again, never left as the image.
    struct stat st;
    if (folder_.Stat(image, &st) && !S_ISDIR(st.st_mode)) folder_.Remove(image);
    return "another account changed the image's folder as the image took its name";
  }

 private:
  bool IsMine(const std::string& rel) const {
    struct stat mine, there;
    return ::fstat(fd_, &mine) == 0 && folder_.Stat(rel, &there) && mine.st_dev == there.st_dev &&
           mine.st_ino == there.st_ino;
  }
  const HeldFolder& folder_;
  int fd_;
  std::string name_;
  bool kept_ = false;
};

// One graft point a recorded file or link of the tree; a recorded folder
// that holds nothing recorded is grafted onto an empty folder, so that what
// else stands in it stays out.
std::string GraftPoints(const std::vector<create::TreeRecord::Entry>& entries, const std::string& tree,
                        const std::string& empty) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    const create::TreeRecord::Entry& e = entries[i];
    if (e.rel.find('\n') != std::string::npos || e.rel.find('\r') != std::string::npos)
      throw std::runtime_error("the name of " + EscapeControls(e.rel) + " cannot be listed for genisoimage");
    if (e.kind == 'd') {
      const bool holds = i + 1 < entries.size() && entries[i + 1].rel.rfind(e.rel + "/", 0) == 0;
      if (!holds) text += GraftEscaped(e.rel) + "/=" + GraftEscaped(empty) + "/\n";
    } else {
      text += GraftEscaped(e.rel) + "=" + GraftEscaped(tree + "/" + e.rel) + "\n";
    }
  }
  return text;
}

}  // namespace

void CreationJob::HoldImageFolder() {
  const fs::path target(ISOFileName);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("the image " + ISOFileName + " names no file; nothing was written");
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string why;
  image_folder_ = HeldFolder::WalkToWrite(folder, &why);
  if (!image_folder_)
    throw std::runtime_error("the folder " + folder + " of the image " + ISOFileName + " is refused: " + why +
                             "; nothing was written");
}

bool CreationJob::BuildISOImage() {
  Panel(" Building ISO", 1);
  WriteLog("Building iso from %s to %s", {ShownTemp(), ISOFileName});
  // The image is made, renamed and removed only through its folder, held from the job's start.
  if (!image_folder_) HoldImageFolder();
  const HeldFolder& folder = image_folder_;
  const std::string image_name = fs::path(ISOFileName).filename().string();
  create::ArchiveTool tool("genisoimage", StagedTool("genisoimage"));
  bool built = false;
  // The image holds what the job recorded in its tree, and nothing else that stands there (a tree the job
  // did not make and record, as in a lone boot-file run, goes whole). Once genisoimage read the tree, the
  // tree is checked against the whole record: the image takes its name only when nothing changed.
  std::optional<std::string> changed;
  // What is mounted in the tree is never read into the image.
  if (std::string why = TreeMountText(); !why.empty()) throw std::runtime_error(why);
  ImageList list(*this);
  // genisoimage finds the tree's files by the tree it inherits: a confined
  // tool cannot reach the program's own /proc entry.
  const int tree_fd = Tree.Active() ? HeldFdOfPath(TempFolder) : -1;
  const std::string tree_for_tool = tree_fd >= 0 ? "/proc/self/fd/" + std::to_string(tree_fd) : TempFolder;
  const ToolDescriptors tree_inherited(tree_fd >= 0 ? std::vector<int>{tree_fd, list.Fd()} : std::vector<int>{});
  if (Tree.Active()) list.Write(GraftPoints(Tree.Entries(), tree_for_tool, list.Empty()));
  if (!tool.Path().empty()) {
    // Built under a temporary name beside the image; an older image stays until it is whole.
    // Partial images of this name that a build left when the program ended mid-way.
    const std::string stale_prefix = "." + image_name + ".part-";
    for (const std::string& n : folder.Names())
      if (n.rfind(stale_prefix, 0) == 0)
        folder.RemoveTree(n);  // a link goes itself, never what it names; an older build's folder goes whole
    std::string part_name;
    const int fd = folder.CreateTemp(stale_prefix, &part_name, 0600);
    if (fd >= 0) {
      PartialImage partial(folder, fd, part_name);
      int code = -1;
      try {
        std::vector<std::string> args = GenisoimageArgs(partial.ToolPath(), TempFolder);
        if (Tree.Active()) {
          args.pop_back();  // the tree: the image is built from the record's list instead
          args.insert(args.end(), {"-graft-points", "-path-list", list.List()});
        }
        Checkpoint("image build: genisoimage");
        code = RunChild(tool.Path(), args);
      } catch (const ProcessError& e) {
        WriteLog("genisoimage not started: %s", {e.what()});
      }
      // A tree emptied, changed or mounted on while genisoimage read it gives no image (the job's step then
      // tells why).
      Checkpoint("image build: tree check");
      changed = OutputTreeChange();
      Checkpoint("image build: rename");
      if (code == 0 && !Aborted() && changed->empty() && partial.Size() > 0) {
        const std::string why = partial.Keep(image_name);
        built = why.empty();
        if (!built) {
          WriteLog("ISO %s not renamed: %s", {ISOFileName, why});
          throw std::runtime_error("the image " + ISOFileName + " was not built: " + why);
        }
      } else {
        WriteLog("genisoimage ended with %s", {std::to_string(code)});
      }
    } else {
      WriteLog("ISO %s: the folder takes no new file", {ISOFileName});
    }
  } else {
    WriteLog("genisoimage not found in the tools archive");
  }
  WriteLog("ISO %s%s", {ISOFileName, (built ? " built" : " not created")});
  if (!changed) changed = OutputTreeChange();
  if (!changed->empty()) throw std::runtime_error(*changed);
  return built;
}

}  // namespace velno
