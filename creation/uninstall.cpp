#include "creation/uninstall.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "catalogue/xml.h"
#include "core/atomic_file.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/target_path.h"
#include "core/ui_port.h"
#include "creation/companion.h"
#include "creation/uninstall_record.h"
#include "drives/drive_scan.h"
#include "core/root.h"

namespace velno {
namespace {

// Folders a removal never deletes (the drive root is refused by the path rule).
bool IsProtected(const std::string& rel) {
  if (rel.empty()) return true;
  if (rel.find('/') != std::string::npos) return false;
  const std::string lower = LowerAscii(rel);
  return lower == "velno" || lower == "boot" || lower == "efi";
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The GRUB2 menu file of its own that an inventory entry's menu element names
// directly in boot/grub (a PathMenuEFI path, or the file of a CreaMenuGRUB2
// rule), as "boot/grub/<name>" in lower case; "" for any other value and for
// the menus the drive's menu writer owns.
std::string OwnGrubMenuFile(const std::string& element, const std::string& value) {
  std::string path = value;
  if (element == "CreaMenuGRUB2" || element == "CreaMenuGRUB2Legacy") path = path.substr(0, path.find('|'));
  else if (element != "PathMenuEFI" || path.find('|') != std::string::npos) return {};
  path = LowerAscii(Trim(path));
  std::replace(path.begin(), path.end(), '\\', '/');
  for (size_t twice; (twice = path.find("//")) != std::string::npos;) path.erase(twice, 1);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  static const std::string kFolder = "boot/grub/";
  if (path.compare(0, kFolder.size(), kFolder) != 0) return {};
  const std::string name = path.substr(kFolder.size());
  if (name.size() <= 4 || name.find('/') != std::string::npos || name.compare(name.size() - 4, 4, ".cfg") != 0)
    return {};
  for (const char* kept : {"grub.cfg", "antivirus.cfg", "utility.cfg", "linux.cfg", "windows.cfg", "extra.cfg"})
    if (name == kept) return {};
  return path;
}

// The own GRUB2 menu files of one inventory entry.
std::vector<std::string> OwnGrubMenuFiles(pugi::xml_node entry) {
  std::vector<std::string> files;
  for (pugi::xml_node e : entry.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string file = OwnGrubMenuFile(e.name(), e.child_value());
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

}  // namespace

TUninstall::TUninstall(const Software& item, std::string mount_point, std::vector<std::string> folders,
                       JobEvents& events, UninstallHooks hooks, std::shared_ptr<DrivePlace> drive)
    : item_(CloneSoftware(item)),
      mount_point_(std::move(mount_point)),
      root_(mount_point_ + "/"),
      folders_(std::move(folders)),
      events_(events),
      hooks_(std::move(hooks)),
      drive_(std::move(drive)) {}

// The program's own mount of the drive goes with the job (the user's stays).
void TUninstall::ReleaseDrive() {
  if (!drive_) return;
  const std::string kept = drive_->Release();
  if (!kept.empty()) events_.Report(LogLine("%s", {kept}));
}

void TUninstall::OnGui(const std::function<void()>& fn) {
  if (fn) events_.OnGui(fn);
}

void TUninstall::Refresh() { OnGui(hooks_.refresh_drive); }

void TUninstall::Execute() {
  std::optional<LogLine> end_text;
  bool stopped = false;
  try {
    Work();
    end_text = LogLine(GuardedWords("rssoftuninstalled", "%s", "Software %s uninstalled"), {item_->GetName()});
    Refresh();
    events_.Report(*end_text);
  } catch (const std::exception& e) {
    stopped = true;
    end_text = LogLine("Removal stopped: %s", {e.what()});
  } catch (...) {
    stopped = true;
    end_text = LogLine("Removal stopped: unknown error");
  }
  if (stopped) {
    try {
      WriteCriticalLog(*end_text);
    } catch (...) {
    }
    try {
      events_.Report(*end_text);
    } catch (...) {
    }
  }
  // The drive data are read again once the job's own mount is gone: the
  // record names the drive's mount as it stands then.
  try {
    ReleaseDrive();
  } catch (...) {
  }
  try {
    Refresh();
  } catch (...) {
  }
  if (hooks_.ended) events_.OnGui([&] { hooks_.ended(end_text ? end_text->text() : std::string()); });
}

void TUninstall::Work() {
  const Software& item = *item_;
  WriteLog("start uninstall %s", {item.GetName()});
  // Temporary files of an atomic write that an earlier job left on the drive go.
  RemoveDriveTemporaries(root_);

  const TargetPath record = ResolveTargetPath(root_, std::string(kUninstallRecordRel), PathUse::Write);
  struct stat st;
  const bool have_record = record.ok && StatBeneath(root_, record.rel, &st) && S_ISREG(st.st_mode);
  if (!have_record) {
    WriteLog("file _uninstall not found on USB");
  } else {
    events_.ProgressFileMax(static_cast<int32_t>(folders_.size()));
    RemoveEntriesFileLines(root_, item.GetID());
    GiveSetupFolderBack();

    std::string image_name = IniFile(record.full).ReadString(item.GetID(), kRecordImageKey);
    const bool image_ok = image_name.empty() || IsSingleComponent(image_name);
    if (!image_ok) WriteLog("Uninstall: recorded image name refused: %s", {image_name});
    for (size_t i = 0; i < folders_.size(); ++i) {
      RemoveFolder(i, folders_[i], record.full, image_name, image_ok);
      events_.ProgressFile(static_cast<int32_t>(i + 1));
    }
    // The item's section goes with it, also when each of its folders is
    // still used by others: its image name would else keep giving the file
    // to an item the drive no longer holds.
    IniFile ini(record.full);
    if (ini.SectionExists(item.GetID())) ini.Batch([&](IniFile& w) { w.EraseSection(item.GetID()); });
  }
  WriteLog("delete files complete!");
  RemoveSoftwareEntry();
  if (hooks_.rebuild_menus) events_.OnGui([this] { hooks_.rebuild_menus(mount_point_); });
}

// The setup folder of a Windows item that holds the standard name gets its own name back.
void TUninstall::GiveSetupFolderBack() {
  const Software& item = *item_;
  if (!ContainsNoCase(item.GetDerivata(), "Windows")) return;
  const std::string sources = FindNameNoCase(root_, "sources");
  if (sources.empty()) return;
  const std::string recovery_name = FindNameNoCase(root_ + sources, "recovery.txt");
  if (recovery_name.empty()) return;
  WriteLog("Reading recovery file from %s", {root_});
  const bool named = RecoveryFileNamesId(root_ + sources + "/" + recovery_name, item.GetID());
  WriteLog("Recovery file read");
  if (!named) return;
  std::string error;
  if (!RenameNoReplaceIn(root_, sources, item.GetDirEstrazione(), &error))
    WriteLog("Uninstall: %s not renamed: %s", {root_ + sources, error});
}

void TUninstall::RemoveFolder(size_t, const std::string& raw, const std::string& record,
                              const std::string& image_name, bool image_ok) {
  const Software& item = *item_;
  const std::string f = ResolveUninstallPart(item, raw, image_name);
  if (!image_ok && ContainsNoCase(raw, "NomeFileIso")) {
    LogRefusedPath(root_, "Uninstall", f);
    return;
  }
  WriteLog("check how many softwares uses %s", {f});
  IniFile ini(record);
  if (!ini.ValueExists(kRecordFoldersSection, f)) return;
  const long long count = ini.ReadInteger(kRecordFoldersSection, f, 1);
  if (count != 1) {
    WriteLog("%s used by other software", {f});
    events_.Report(LogLine(GuardedWords("rsfolderbusy", "%s", "%s used by other software"), {f}));
    // The item no longer counts here, also should a stopped job have marked it.
    ini.Batch([&](IniFile& w) {
      w.WriteInteger(kRecordFoldersSection, f, count - 1);
      w.DeleteKey(item.GetID(), PendingKey(f));
    });
    return;
  }

  const TargetPath target = ResolveTargetPath(root_, f, PathUse::Remove);
  if (!target.ok || IsProtected(target.rel)) {
    WriteLog("Uninstall: %s refused%s", {f, (target.ok ? std::string(": protected folder") : ": " + EscapeControls(target.reason))});
    LogRefusedPath(root_, "Uninstall", f);
    return;
  }
  WriteLog("remove %s", {f});
  events_.Report(LogLine(GuardedWords("rsfolderremoving", "%s", "Removing folder %s"), {f}));
  struct stat st;
  bool missing = false;
  if (StatBeneath(root_, target.rel, &st) && S_ISDIR(st.st_mode)) {
    WriteLog("found folder! %s", {f});
    WriteLog("file loaded...");
    WriteLog("%s", {std::string(41, '-')});
    DeleteFileList(target.rel);
  } else if (StatBeneath(root_, target.rel, &st)) {
    WriteLog("found file %s", {f});
    RemoveFileBeneath(root_, target.rel);
    struct stat cst;
    const std::string cfg = target.rel + ".cfg";
    if (StatBeneath(root_, cfg, &cst) && !S_ISDIR(cst.st_mode)) RemoveFileBeneath(root_, cfg);
  } else {
    WriteLog("%s not found!!!", {root_ + f});
    missing = true;
  }
  events_.Report(LogLine(GuardedWords("rsfolderremove", "%s", "Folder %s removed"), {f}));
  if (missing) {
    if (auto line = GuardedLineOrNone("rserrorremdir", "%s", {root_ + f})) AppendErrorLogBeneath(root_, *line);
  }
  ini.Batch([&](IniFile& w) {
    w.DeleteKey(kRecordFoldersSection, f);
    w.EraseSection(item.GetID());
  });
}

void TUninstall::DeleteFileList(const std::string& rel) {
  const std::vector<std::string> files = ListFilesBeneath(root_, rel, true);
  const int32_t n = static_cast<int32_t>(files.size());
  events_.ProgressMainMax(n);
  for (int32_t j = 0; j < n; ++j) {
    RemoveFileBeneath(root_, files[j]);
    const std::string name = FileNamePart(files[j]);
    events_.Status(" " + GuardedMsg("rsdeletingfile", "%s %d %d", "deleting file %s", {name, j, n}));
    events_.ProgressMain(j + 1);
  }
  RemoveTreeBeneath(root_, rel);
  WriteLog("%s deleted", {root_ + rel});
  Refresh();
}

void TUninstall::RemoveSoftwareEntry() {
  const TargetPath inv = ResolveTargetPath(root_, "VELNO/software.xml", PathUse::Write);
  const TargetPath back = ResolveTargetPath(root_, "VELNO/software.xml.back", PathUse::Write);
  struct stat st;
  if (!inv.ok || !back.ok || !StatBeneath(root_, inv.rel, &st) || !S_ISREG(st.st_mode)) {
    WriteLog("Uninstall: inventory %sVELNO/software.xml not found", {root_});
    return;
  }
  std::string error;
  const std::optional<std::string> read = ReadRegularFileBeneath(root_, inv.rel, &error);
  if (!read) throw std::runtime_error("cannot read " + error);
  error.clear();
  const std::string& text = *read;
  pugi::xml_document doc;
  if (!XmlTryParse(doc, text, &error)) throw std::runtime_error("inventory " + inv.full + " unreadable: " + error);
  std::vector<std::string> menu_files;
  for (pugi::xml_node e : XmlRoot(doc).children()) {
    if (e.type() == pugi::node_element && XmlAttribute(e, "ID") == item_->GetID()) {
      menu_files = OwnGrubMenuFiles(e);
      XmlRoot(doc).remove_child(e);
      break;
    }
  }
  const std::string out = XmlSerialise(doc);
  ReplaceFileAtomically(inv.full, out);
  if (StatBeneath(root_, back.rel, &st) && !S_ISREG(st.st_mode)) {
    WriteLog("Uninstall: %s is no file; not written", {back.full});
  } else {
    ReplaceFileAtomically(back.full, out);
  }
  // The item's own GRUB2 menu files in boot/grub go with it, unless an item
  // still listed names the same file.
  for (pugi::xml_node e : XmlRoot(doc).children()) {
    if (e.type() != pugi::node_element) continue;
    for (const std::string& used : OwnGrubMenuFiles(e))
      menu_files.erase(std::remove(menu_files.begin(), menu_files.end(), used), menu_files.end());
  }
  for (const std::string& file : menu_files) {
    const std::string grub = FindNameNoCase(root_ + "boot", "grub");
    const std::string name = grub.empty() ? std::string() : FindNameNoCase(root_ + "boot/" + grub, FileNamePart(file));
    if (name.empty()) continue;
    const std::string rel = "boot/" + grub + "/" + name;
    const TargetPath target = ResolveTargetPath(root_, rel, PathUse::Remove);
    if (!target.ok || !StatBeneath(root_, target.rel, &st) || !S_ISREG(st.st_mode)) continue;
    WriteLog("remove %s", {rel});
    if (!RemoveFileBeneath(root_, target.rel)) WriteLog("Uninstall: %s not removed", {rel});
  }
  Refresh();
}

std::vector<std::string> UninstallFolderList(const Software& item) {
  std::vector<std::string> folders;
  for (const auto& rule : *item.GetRegole()) {
    if (!rule || rule->GetName() != "Uninstall") continue;
    for (std::string& part : SplitUninstallRule(rule->GetValue())) folders.push_back(std::move(part));
  }
  return folders;
}

std::shared_ptr<TUninstall> StartUninstall(const SoftwarePtr& item, const UninstallStart& start, JobEvents& events,
                                           UninstallHooks hooks, WorkerRegistry& registry) {
  if (!item) return nullptr;
  WriteLog("Start uninstall %s", {item->GetName()});
  if (start.show_report_tab) start.show_report_tab();
  events.AddReportLine(LogLine("%s", {std::string(99, '-')}));
  if (auto line = GuardedLineOrNone("rsstartuninstall", "%s", {item->GetName()})) {
    events.AddReportLine(*line);
    events.SetPanelText(line->text(), 1);
  }

  if (start.mount_point.empty() || !IsMountPoint(start.mount_point)) {
    CurrentUi().MessageBox("Info", Msg("rsnousb"), MsgKind::Info, MsgButtons::Ok);
    if (start.search_drives) start.search_drives();
    return nullptr;
  }
  // Everything the removal does on the drive goes by a path only root can
  // change; the drive's place goes with the job, or here when none starts.
  USB_info chosen;
  chosen.MountPoint = start.mount_point;
  chosen.DeviceUSB = start.device;
  std::string why;
  std::shared_ptr<DrivePlace> drive = DrivePlace::ForWork(chosen, &why);
  if (!drive) {
    const LogLine text("Removal not started: %s", {why});
    WriteLog(text);
    events.AddReportLine(text);
    CurrentUi().MessageBox(Msg("rsattentionplease"), text.text(), MsgKind::Error, MsgButtons::Ok);
    return nullptr;
  }
  auto let_go = [&events, &drive] {
    if (const std::string kept = drive->Release(); !kept.empty()) events.AddReportLine(LogLine("%s", {kept}));
  };
  const std::string root = drive->Path() + "/";
  // The Windows names go back to their owners before a Windows item goes, and
  // before any removal in boot/: a store the switch put aside is then in its
  // place again, and the switched installer's store is not taken for it.
  bool touches_boot = false;
  for (std::string part : UninstallFolderList(*item)) {
    std::replace(part.begin(), part.end(), '\\', '/');
    part = LowerAscii(part.substr(part.find_first_not_of('/') == std::string::npos ? part.size()
                                                                                   : part.find_first_not_of('/')));
    touches_boot = touches_boot || part == "boot" || part.rfind("boot/", 0) == 0;
  }
  if (touches_boot || (item->GetDerived() && (ContainsNoCase(item->GetDerivata(), "Windows_installer_DER") ||
                                              ContainsNoCase(item->GetDerivata(), "WindowsPE_2_DER")))) {
    if (start.restore_boot_names) {
      start.restore_boot_names();
    } else {
      RestoreWindowsBootNames(root);
    }
  }

  for (const auto& rule : *item->GetRegole())
    if (rule && rule->GetName() == "Uninstall") WriteLog("Found rule \"Uninstall\"");
  std::vector<std::string> folders = UninstallFolderList(*item);
  WriteLog("Found %s folder to remove", {std::to_string(folders.size())});
  if (folders.empty()) {
    let_go();
    return nullptr;
  }

  events.SetProgressMain(0);
  events.SetProgressFile(0);
  WorkMode = "USB";
  if (start.disable_controls) start.disable_controls();

  std::function<void(const std::string&)> ended = hooks.ended;
  auto job = std::make_shared<TUninstall>(*item, drive->Path(), std::move(folders), events, std::move(hooks), drive);
  try {
    registry.Start("TUninstall", [job] { job->Execute(); });
  } catch (const std::exception& e) {
    // No worker, so no end event will come: the end comes here, and with it
    // the controls the start disabled.
    const LogLine text("Removal not started: %s", {e.what()});
    try {
      WriteCriticalLog(text);
    } catch (...) {
    }
    events.AddReportLine(text);
    let_go();
    if (ended) ended(text.text());
    return nullptr;
  }
  return job;
}

}  // namespace velno
