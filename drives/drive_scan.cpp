#include "drives/drive_scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/root.h"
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
    WriteLog(std::string("fdisk not run: ") + e.what());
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

std::string MountAtFreePoint(const std::string& device) {
  std::string folder = FreeMountPoint();
  std::error_code ec;
  try {
    if (!fs::exists(folder, ec)) RunRoot(Tools().mkdir, {"-p", "-m", "0755", folder});
    RunRoot(Tools().mount, {"-o", "umask=0,uid=nobody", device, folder});
  } catch (const ProcessError& e) {
    WriteLog(std::string("mount not run: ") + e.what());
  }
  return folder;
}

USB_info LoadDriveInfo(const std::string& device, const std::string& listing) {
  USB_info rec;
  rec.DeviceUSB = device;
  ApplyFdiskListing(listing.empty() ? ReadPartitionListing() : listing, rec);

  WriteLog("Show disk by id");
  std::string id = FindDeviceLink(Tools().by_id, device);
  if (!id.empty()) ApplyByIdName(DecodeLinkName(id), rec);
  WriteLog("Show disk by label");
  rec.LabelUSB = DecodeLinkName(FindDeviceLink(Tools().by_label, device));
  WriteLog("Show disk by uuid");
  rec.SerialUSB = FindDeviceLink(Tools().by_uuid, device);

  WriteLog("mount if " + device + " unmount");
  if (!ReadDeviceMountState(device, rec)) {
    MountAtFreePoint(device);
    ReadDeviceMountState(device, rec);
  }
  WriteLog("USB " + device + " loaded");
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
