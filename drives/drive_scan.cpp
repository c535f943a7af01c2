#include "drives/drive_scan.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

bool ReadDeviceMountState(const std::string& device, USB_info& rec) {
  try {
    ProcessResult r = RunProcess(Tools().df, {"-P", device}, CLocale());
    return ReadMountInfo(r.output, device, rec);
  } catch (const ProcessError&) {
    return false;
  }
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
