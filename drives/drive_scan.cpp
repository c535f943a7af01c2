#include "drives/drive_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "core/helpers.h"
#include "core/log.h"
#include "core/root.h"
#include "core/settings.h"
#include "drives/drive_parse.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

ProcessOptions CLocale() {
  ProcessOptions o;
  o.env = {"LC_ALL=C", "LANG=C"};
  return o;
}

std::string KernelName(const std::string& device) {
  size_t slash = device.rfind('/');
  return slash == std::string::npos ? device : device.substr(slash + 1);
}

}  // namespace

std::string ReadPartitionListing() {
  try {
    return RunRoot(Tools().fdisk, {"-l"}, CLocale()).output;
  } catch (const ProcessError& e) {
    WriteLog("fdisk not run: %s", {e.what()});
    return {};
  }
}

namespace {

// The mount points of the jobs' own second mounts of a drive (JobDriveMount)
// while a job holds them; a point twice when two jobs took the same one in turn.
std::mutex g_job_mounts_mutex;
std::multiset<std::string> g_job_mounts;

void NoteJobMount(const std::string& point) {
  std::lock_guard lock(g_job_mounts_mutex);
  g_job_mounts.insert(point);
}

void ForgetJobMount(const std::string& point) {
  std::lock_guard lock(g_job_mounts_mutex);
  if (auto it = g_job_mounts.find(point); it != g_job_mounts.end()) g_job_mounts.erase(it);
}

// The points where the kernel's mount table names the device as the source,
// in table order (the mount table of this process, /proc/self/mountinfo).
std::vector<std::string> DeviceMountPoints(const std::string& device) {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, field, type, source;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    while (fields >> field && field != "-") {
    }
    if (fields >> type >> source && UnescapeMountField(source) == device) points.push_back(UnescapeMountField(point));
  }
  return points;
}

// df's line of the device's mount at point, read into rec; false when df
// names another mount there (or none), or could not run.
bool ReadMountAt(const std::string& device, const std::string& point, USB_info& rec) {
  USB_info read = rec;
  try {
    ProcessResult r = RunProcess(Tools().df, {"-P", point}, CLocale());
    if (!ReadMountInfo(r.output, device, read) || read.MountPoint != point) return false;
  } catch (const ProcessError& e) {
    WriteLog("Mount of %s at %s not read: %s", {device, point, e.what()});
    return false;
  }
  rec = read;
  return true;
}

}  // namespace

bool IsJobMount(const std::string& point) {
  std::lock_guard lock(g_job_mounts_mutex);
  return g_job_mounts.count(point) != 0;
}

bool ReadDeviceMountState(const std::string& device, USB_info& rec) {
  try {
    ProcessResult r = RunProcess(Tools().df, {"-P", device}, CLocale());
    if (!ReadMountInfo(r.output, device, rec)) return false;
  } catch (const ProcessError&) {
    return false;
  }
  // df names one mount of the device (the shortest path): a job's own second
  // mount goes when the job ends, so the drive's other mount is the record's.
  if (!IsJobMount(rec.MountPoint)) return true;
  for (const std::string& point : DeviceMountPoints(device))
    if (!IsJobMount(point) && ReadMountAt(device, point, rec)) return true;
  return true;
}

std::string FindDeviceLink(const std::string& folder, const std::string& device) {
  const std::string kernel = KernelName(device);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(it->path(), lec);
    if (lec) continue;
    if (target.filename().string() == kernel) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string best, wwn;
  for (const std::string& n : names) (n.rfind("wwn-", 0) == 0 ? wwn : best) = n;
  return best.empty() ? wwn : best;
}

std::string DriveMountOptions() {
  return "uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid()) + ",umask=022";
}

std::string MountAtFreePoint(const std::string& device) {
  std::string folder = FreeMountPoint();
  std::error_code ec;
  try {
    if (!fs::exists(folder, ec)) RunRoot(Tools().mkdir, {"-p", "-m", "0755", folder});
    RunRoot(Tools().mount, {"-o", DriveMountOptions(), device, folder});
  } catch (const ProcessError& e) {
    WriteLog("mount not run: %s", {e.what()});
  }
  return folder;
}

namespace {

// A drive tool's run whose standard error tells why it failed.
ProcessOptions SaidWhy() {
  ProcessOptions o = CLocale();
  o.err = Stream::Capture;
  return o;
}

// What a drive tool said when it failed (root's commands may give it on
// either stream), else how it ended.
std::string ToolError(const ProcessResult& r, const std::string& tool) {
  for (const std::string* said : {&r.errors, &r.output})
    if (std::string text = Trim(*said); !text.empty()) return EscapeControls(text);
  return tool + " ended with " + std::to_string(r.exit_code);
}

// A folder (no link) that no group or other account may write, owned by an
// account of owners.
bool ClosedFolder(const std::string& path, std::initializer_list<uid_t> owners) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
  return std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
}

// Every folder from "/" down to path's folder is root's, and no other account
// may rename or remove what is in it: none is a link, none may be written by a
// group or others unless it is sticky (where nobody but root moves root's entries).
bool RootsFoldersAbove(const std::string& path) {
  fs::path walked("/");
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.is_absolute()) return false;
  for (auto it = parent.begin();; ++it) {
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (it == parent.end()) return true;
    if (*it != "/" && !it->empty()) walked /= *it;
  }
}

}  // namespace

bool IsProgramMountPoint(const std::string& point) {
  const std::string base = MountPointBase();
  if (point.rfind(base, 0) != 0) return false;
  const std::string_view n = std::string_view(point).substr(base.size());
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  struct stat st {};
  return RootsFoldersAbove(point) && ::lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<JobDriveMount> JobDriveMount::Take(const USB_info& drive, std::string* why) {
  std::shared_ptr<JobDriveMount> m(new JobDriveMount());
  m->shown_ = m->point_ = drive.MountPoint;
  m->device_ = drive.DeviceUSB;
  if (drive.DeviceUSB.empty()) {
    *why = "the drive's device is not known";
    return nullptr;
  }
  if (drive.MountPoint.empty() || !IsMountPoint(drive.MountPoint)) {
    *why = "the drive " + drive.DeviceUSB + " is not mounted";
    return nullptr;
  }
  if (IsProgramMountPoint(drive.MountPoint)) return m;
  // Mounted where the program did not mount it: the device (never the path,
  // which its owner may turn into a link) once more at a folder of root's.
  const std::string point = FreeMountPoint();
  std::string error;
  try {
    std::error_code ec;
    if (!fs::exists(point, ec)) RunRoot(Tools().mkdir, {"-p", "-m", "0755", point});
    if (!IsProgramMountPoint(point) || !ClosedFolder(point, {0, ::getuid()})) {
      error = point + " is no folder that only root can change";
    } else if (ProcessResult r = RunRoot(Tools().mount, {"-o", DriveMountOptions(), drive.DeviceUSB, point}, SaidWhy());
               !r.Ok() || !IsMountPoint(point)) {
      error = ToolError(r, "mount");
    }
  } catch (const ProcessError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    *why = "the drive " + drive.DeviceUSB + " (mounted at " + drive.MountPoint +
           ") could not be mounted at a folder of the program's own: " + error +
           ". Unmount the drive (VELNO then mounts it itself) and try again";
    WriteLog("Drive not mounted for the job: %s", {*why});
    return nullptr;
  }
  m->point_ = point;
  m->own_ = true;
  NoteJobMount(point);
  WriteLog("Drive %s (mounted at %s) mounted for the job at %s", {drive.DeviceUSB, drive.MountPoint, point});
  return m;
}

JobDriveMount::~JobDriveMount() {
  try {
    Release();
  } catch (...) {
  }
}

std::string JobDriveMount::Release() {
  if (!Own()) return "";
  released_ = true;
  ForgetJobMount(point_);
  if (!IsMountPoint(point_)) return "";
  std::string error;
  try {
    ProcessResult r = RunRoot(Tools().umount, {point_}, SaidWhy());
    if (!r.Ok()) error = ToolError(r, "umount");
  } catch (const ProcessError& e) {
    error = e.what();
  }
  if (error.empty()) {
    WriteLog("Drive %s unmounted from the job's mount point %s", {device_, point_});
    return "";
  }
  WriteLog("The job's mount point %s of the drive %s not unmounted: %s", {point_, device_, error});
  return "the drive's mount at " + point_ + " could not be unmounted: " + error;
}

void JobDriveMount::MovedTo(const std::string& point) {
  if (Own()) {
    ForgetJobMount(point_);
    NoteJobMount(point);
  }
  point_ = point;
}

std::string JobDriveMount::ShownText(const std::string& text) const {
  if (!Own() || point_ == shown_) return text;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(point_, from)) != std::string::npos; from = at + point_.size()) {
    const size_t end = at + point_.size();
    // "/mnt/VELNO1" is no part of "/mnt/VELNO12".
    const bool whole = end >= text.size() || !(text[end] >= '0' && text[end] <= '9');
    out.append(text, from, at - from);
    out += whole ? shown_ : point_;
  }
  out.append(text, from, std::string::npos);
  return out;
}

LogLine JobDriveMount::ShownLine(const LogLine& line) const {
  const std::string shown = ShownText(line.text());
  if (shown == line.text()) return line;
  // The line's values are escaped already; only its own line breaks are kept as they are.
  LogLine again("");
  for (size_t from = 0;;) {
    const size_t end = shown.find('\n', from);
    again += LogLine("%s", {shown.substr(from, end == std::string::npos ? std::string::npos : end - from)});
    if (end == std::string::npos) break;
    again += LogLine("\n");
    from = end + 1;
  }
  return again;
}

namespace {

// The kernel's entry of the mount with that id: its root within its file
// system, its file-system type and its source; nothing when none has the id.
struct MountEntry {
  std::string root, type, source;
};
std::optional<MountEntry> MountWithId(uint64_t id) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mount_id, parent, numbers, root, point, field;
    if (!(fields >> mount_id >> parent >> numbers >> root >> point) || mount_id != std::to_string(id)) continue;
    while (fields >> field && field != "-") {
    }
    MountEntry e;
    if (!(fields >> e.type >> e.source)) return std::nullopt;
    e.root = UnescapeMountField(root);
    e.source = UnescapeMountField(e.source);
    return e;
  }
  return std::nullopt;
}

// Why the folder open at fd is not the root of a mount of the device ("" when
// it is): the kernel's own entry of the mount it lies on (statx's mount id)
// must name that device as its source and be the file system's root; a
// file-system type that any account may mount under a source name of its
// choosing (a FUSE mount of its own) does not count.
std::string NotTheDrivesMountRoot(int fd, const std::string& device) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MNT_ID, &stx) != 0)
    return std::string("cannot be examined: ") + std::strerror(errno);
  if ((stx.stx_mask & STATX_MNT_ID) == 0 || (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0)
    return "cannot be examined: the kernel does not tell its mount";
  if ((stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return "is not where a file system is mounted";
  const std::optional<MountEntry> mount = MountWithId(stx.stx_mnt_id);
  if (!mount) return "cannot be examined: its mount is not in the mount table";
  const bool users_own = mount->type == "fuse" || mount->type.rfind("fuse.", 0) == 0;
  if (mount->source != device || mount->root != "/" || users_own) return "is not where " + device + " is mounted";
  return "";
}

}  // namespace

std::shared_ptr<DrivePlace> DrivePlace::ForWork(const USB_info& drive, std::string* why) {
  std::shared_ptr<JobDriveMount> mount = JobDriveMount::Take(drive, why);
  if (!mount) return nullptr;
  std::shared_ptr<DrivePlace> root(new DrivePlace());
  root->mount_ = mount;
  root->path_ = mount->Point();
  root->shown_ = mount->Shown();
  if (!mount->Own()) return root;
  // The program's own folder, only root's to change: held so that its name
  // in every text reads as the user's mount point.
  const int fd = ::open(mount->Point().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "the drive's mount at " + mount->Point() + " could not be opened: " + std::strerror(errno);
    if (const std::string kept = mount->Release(); !kept.empty()) *why += "; " + kept;
    return nullptr;
  }
  root->Hold(fd);
  return root;
}

std::shared_ptr<DrivePlace> DrivePlace::ForRead(const USB_info& drive, std::string* why) {
  if (drive.MountPoint.empty() || drive.DeviceUSB.empty()) {
    *why = "the drive is not mounted";
    return nullptr;
  }
  const int fd = ::open(drive.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = drive.MountPoint + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  if (const std::string wrong = NotTheDrivesMountRoot(fd, drive.DeviceUSB); !wrong.empty()) {
    ::close(fd);
    *why = drive.MountPoint + " " + wrong;
    return nullptr;
  }
  std::shared_ptr<DrivePlace> root(new DrivePlace());
  root->shown_ = drive.MountPoint;
  root->Hold(fd);
  return root;
}

void DrivePlace::Hold(int fd) {
  fd_ = fd;
  path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  shown_as_ = ShownAs::Fd(fd, shown_);  // both /proc names of the descriptor
}

std::string DrivePlace::Release() {
  shown_as_ = ShownAs();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return mount_ ? mount_->Release() : std::string();
}

DrivePlace::~DrivePlace() {
  try {
    Release();
  } catch (...) {
  }
}

namespace {

// A value of blkid's export form: its shell escapes ("MY\ KEY") undone.
std::string ExportValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// The file system as lsblk knows it (udev's view), for when blkid tells nothing.
std::string ListedFileSystem(const std::string& device) {
  try {
    ProcessResult r = RunProcess("lsblk", {"-d", "-n", "-o", "FSTYPE,FSVER", device}, CLocale());
    std::vector<std::string> w = Words(r.output);
    if (r.Ok() && !w.empty()) return FileSystemName(w[0], w.size() > 1 ? w[1] : std::string());
  } catch (const ProcessError& e) {
    WriteLog("lsblk not run: %s", {e.what()});
  }
  return {};
}

}  // namespace

FileSystemProbe ProbePartition(const std::string& device) {
  FileSystemProbe probe;
  try {
    // blkid reads the device itself: it needs root, and -p bypasses its cache.
    ProcessResult r = RunRoot("blkid", {"-p", "-o", "export", device}, CLocale());
    std::string type, version, label;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("TYPE=", 0) == 0) type = ExportValue(line.substr(5));
      if (line.rfind("VERSION=", 0) == 0) version = ExportValue(line.substr(8));
      if (line.rfind("LABEL=", 0) == 0) label = ExportValue(line.substr(6));
    }
    probe.name = FileSystemName(type, version);
    // A file system blkid knows tells its label, or that it has none.
    if (!type.empty()) probe.label = label;
  } catch (const ProcessError& e) {
    WriteLog("blkid not run: %s", {e.what()});
  }
  return probe;
}

std::string ProbeFileSystem(const std::string& device) {
  if (std::string name = ProbePartition(device).name; !name.empty()) return name;
  return ListedFileSystem(device);
}

bool IsRemovableOrUsb(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    std::error_code ec;
    fs::path node = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                      std::to_string(minor(st.st_rdev)),
                                  ec);
    if (!ec) {
      fs::path disk = fs::exists(node / "partition", ec) ? node.parent_path() : node;
      if (disk.string().find("/usb") != std::string::npos) return true;
      std::ifstream removable(disk / "removable");
      int flag = 0;
      if (removable >> flag && flag == 1) return true;
    }
  }
  const std::string id = FindDeviceLink(Tools().by_id, device);
  return LowerAscii(id.substr(0, 4)) == "usb-";
}

bool StoredHideHD() {
  try {
    return ReadSettingBool("USB", "HideHD", false);
  } catch (const std::exception& e) {
    WriteLog("HideHD not read: %s", {e.what()});
    return false;
  }
}

std::vector<std::string> ScanCandidates(const std::string& listing, bool ntfs, bool hide_hd) {
  std::vector<std::string> out;
  for (const std::string& d : FdiskCandidates(listing, ntfs)) {
    if (hide_hd && !IsRemovableOrUsb(d)) {
      WriteLog("Hard disk hidden: %s", {d});
      continue;
    }
    out.push_back(d);
  }
  return out;
}

USB_info LoadDriveInfo(const std::string& device, const std::string& listing) {
  USB_info rec;
  rec.DeviceUSB = device;
  ApplyFdiskListing(listing.empty() ? ReadPartitionListing() : listing, rec);
  const FileSystemProbe probe = ProbePartition(device);
  if (std::string probed = probe.name.empty() ? ListedFileSystem(device) : probe.name; !probed.empty())
    rec.FileSystem = probed;

  WriteLog("Show disk by id");
  std::string id = FindDeviceLink(Tools().by_id, device);
  if (!id.empty()) ApplyByIdName(DecodeLinkName(id), rec);
  WriteLog("Show disk by label");
  // The label the file system holds now: the device links may still name the
  // one it had (a drive relabelled by Create USB), so they count only when the
  // file system itself could not be read.
  rec.LabelUSB = probe.label ? *probe.label : DecodeLinkName(FindDeviceLink(Tools().by_label, device));
  WriteLog("Show disk by uuid");
  rec.SerialUSB = FindDeviceLink(Tools().by_uuid, device);

  WriteLog("mount if %s unmount", {device});
  if (!ReadDeviceMountState(device, rec)) {
    MountAtFreePoint(device);
    ReadDeviceMountState(device, rec);
  }
  WriteLog("USB %s loaded", {device});
  return rec;
}

std::vector<USB_info> LoadUSBInfo(const std::vector<std::string>& devices, const std::string& listing) {
  std::string text = listing;
  if (text.empty() && !devices.empty()) text = ReadPartitionListing();
  std::vector<USB_info> out;
  for (const std::string& d : devices) out.push_back(LoadDriveInfo(d, text));
  return out;
}

}  // namespace velno
