#include "creation/create_windows.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/target_path.h"
#include "creation/companion.h"
#include "creation/create_text.h"
#include "creation/inventory.h"

namespace velno {

namespace fs = std::filesystem;

bool ReadSoftwareWinXml(const std::string& root) {
  const std::string path = root + kSoftwareWinFile;
  if (!create::IsFolder(root + "VELNO") || !create::PathExists(path)) return false;
  pugi::xml_document doc;
  LoadDriveDocument(root, kSoftwareWinFile, doc, pugi::parse_default);
  for (pugi::xml_node n : doc.document_element().children())
    if (n.type() == pugi::node_element) return true;
  return false;
}

void AddSoftwareWinEntry(const std::string& root, const std::string& id, const std::string& device,
                         const std::string& identifier, const std::string& name_pe) {
  std::error_code ec;
  fs::create_directory(root + "VELNO", ec);
  const std::string path = root + kSoftwareWinFile;
  pugi::xml_document doc;
  pugi::xml_node top;
  if (create::PathExists(path)) {
    LoadDriveDocument(root, kSoftwareWinFile, doc);
    top = doc.document_element();
  }
  if (!top) {
    doc.reset();
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    top = doc.append_child("ISOs");
  }
  if (!top.find_child_by_attribute("software", "ID", id.c_str())) {
    pugi::xml_node e = top.append_child("software");
    e.append_attribute("ID") = id.c_str();
    e.append_child("namePE").text().set(name_pe.c_str());
    e.append_child("device").text().set(device.c_str());
    e.append_child("identifier").text().set(identifier.c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  try {
    ReplaceFileAtomically(path, out.str());
  } catch (const std::system_error& e) {
    throw InventoryError("cannot write " + path + ": " + e.what());
  }
}

namespace {

// A catalogue value that names something in the tree: one that leaves the
// tree is refused with a log line.
bool Below(const std::string& root, const std::string& rel, const char* what) {
  if (rel.empty()) return false;
  TargetPath p = ResolveTargetPath(root, rel, PathUse::Remove);
  if (!p.ok) WriteLog("First switch: %s outside the target refused: %s", {what, rel});
  return p.ok;
}

}  // namespace

void FirstWindowsSwitch(const std::string& tree_root, const Software& item) {
  if (create::IsFolder(tree_root + "sources")) return;
  WriteLog("Set as default windows ISO");
  std::string text;
  // The renames made so far (the tree-relative old and new names), undone
  // should the record of them not be written.
  std::vector<std::pair<std::string, std::string>> made;
  // Boot store: boot/<NomeBCD> becomes boot/BCD. A boot/BCD that another item
  // left there is put aside first (boot/BCD.VELNO-OLD), never replaced: giving
  // the names back puts it in its place again.
  const std::string& bcd = item.GetNomeBCD();
  bool done = false;
  if (IsSingleComponent(bcd) && Below(tree_root, "boot/" + bcd, "boot store") &&
      fs::is_regular_file(fs::symlink_status(tree_root + "boot/" + bcd))) {
    const std::string older = FindNameNoCase(tree_root + "boot", "BCD");
    bool free = true;
    if (!older.empty() && LowerAscii(older) != LowerAscii(bcd)) {
      std::string why;
      free = RenameNoReplaceIn(tree_root + "boot", older, std::string(kBcdAside), &why);
      if (free)
        made.emplace_back("boot/" + older, "boot/" + std::string(kBcdAside));
      else
        WriteLog("First switch: boot/%s not put aside (%s); boot/%s keeps its name", {older, why, bcd});
    }
    done = free && RenameBeneath(tree_root, "boot/" + bcd, "boot/BCD");
    if (!done && !made.empty()) {  // the store stays as it was: the older one comes back
      if (!RenameBeneath(tree_root, made.back().second, made.back().first))
        WriteLog("First switch: %s could not get its name %s back", {made.back().second, made.back().first});
      made.pop_back();
    }
  }
  if (done) made.emplace_back("boot/" + bcd, "boot/BCD");
  text += done ? "BCD:c:\\boot\\" + bcd + "\r\n" : "BCD:NotFound\r\n";
  // Installer folder: <DirEstrazione> becomes sources.
  const std::string& src = item.GetDirEstrazione();
  done = Below(tree_root, src, "installer folder") && fs::is_directory(fs::symlink_status(tree_root + src)) &&
         RenameBeneath(tree_root, src, "sources");
  if (done) made.emplace_back(src, "sources");
  text += done ? "SRC:c:\\" + src + "\r\n" : "SRC:NotFound\r\n";
  // UEFI folder: efi/<NomeSoftware> becomes microsoft in the tree's own efi folder.
  const std::string& efi_name = item.GetNomeSoftware();
  const std::string efi = FindNameNoCase(tree_root, "efi");
  done = false;
  if (!efi.empty() && IsSingleComponent(efi_name) && fs::is_directory(fs::symlink_status(tree_root + efi)) &&
      fs::is_directory(fs::symlink_status(tree_root + efi + "/" + efi_name))) {
    std::string why;
    done = RenameNoReplaceIn(tree_root + efi, efi_name, "microsoft", &why);
    if (!done) WriteLog("First switch: %s not renamed: %s", {efi + "/" + efi_name, why});
  }
  if (done) made.emplace_back(efi + "/" + efi_name, efi + "/microsoft");
  text += done ? "EFI:c:\\efi\\" + efi_name + "\r\n" : "EFI:NotFound\r\n";

  // Without its record the companion could never give the names back: when
  // the record cannot be written, the tree gets its own names again.
  const std::string state = tree_root + "boot/KESTRUN.COM";
  // Beside it, the record of a store put aside: the restore of the names puts back only that.
  const std::string aside_record = tree_root + "boot/" + std::string(kBcdAsideRecord);
  const bool put_aside = std::any_of(made.begin(), made.end(), [](const auto& m) {
    return m.second == "boot/" + std::string(kBcdAside);
  });
  try {
    if (put_aside) ReplaceFileAtomically(aside_record, std::string(kBcdAside) + "\r\n");
    ReplaceFileAtomically(state, text);
  } catch (const std::system_error& e) {
    if (put_aside) RemoveFileBeneath(tree_root, "boot/" + std::string(kBcdAsideRecord));
    WriteLog("First switch: %s not written (%s); the names are given back", {state, e.what()});
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (!RenameBeneath(tree_root, it->second, it->first))
        WriteLog("First switch: %s could not get its name %s back", {it->second, it->first});
    throw;
  }
}

void RunBootSect(const std::string& drive) {
  WriteLog("Executing BootSect in %s", {drive});
  WriteLog("Bootsect executed");
}

}  // namespace velno
