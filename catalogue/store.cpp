#include "catalogue/store.h"

#include <filesystem>
#include <system_error>

#include "catalogue/xml.h"
#include "core/cipherfile.h"
#include "core/helpers.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

std::string DamagedText(const std::string& path, const std::string& aside) {
  return GuardedMsg("rsuserfiledamaged", "%s %s",
                    "File %s was damaged and has been moved to %s. VELNO goes on without it.", {path, aside});
}

// Whether the file lies in the program's CFG/ folder (the folder compared
// after links are resolved, the file's own name as it is).
bool InCfgFolder(const std::string& path) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const fs::path cfg = fs::weakly_canonical(ProgramFolder + "/CFG", ec);
  return !ec && folder == cfg;
}

// A file that cannot be used: the program's own files of CFG/ are moved
// aside; a file the user picked elsewhere (a saved list) is never renamed,
// the user only learns that it is not a list of this program.
void SetAside(const std::string& path, const std::string& reason) {
  if (InCfgFolder(path)) {
    MoveDamagedFileAside(path, reason);
    return;
  }
  WriteLog("File %s is not a saved list (%s), left as it is", {path, reason});
  ShowMessage(GuardedMsg("rsnotsavedlist", "%s", "File %s is not a list saved by VELNO.", {path}));
}

}  // namespace

std::string CfgPath(const std::string& name) { return ProgramFolder + "/CFG/" + name; }

std::string MoveDamagedFileAside(const std::string& path, const std::string& reason) {
  const std::string stamp = FormatLocalTime(Now(), "%Y%m%d-%H%M%S");
  std::string aside = path + ".damaged-" + stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  fs::rename(path, aside, ec);
  if (ec) {
    // The file stays where it is; it counts as missing for this read, and the
    // next write of the store replaces it.
    WriteLog("User file %s damaged (%s), not moved: %s", {path, reason, ec.message()});
    ShowMessage(DamagedText(path, path));
    return "";
  }
  WriteLog("User file %s damaged (%s), moved to %s", {path, reason, aside});
  ShowMessage(DamagedText(path, aside));
  return aside;
}

StoreRead ReadUserDocument(const std::string& path, pugi::xml_document& doc, KeyChoice keys) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return StoreRead::Missing;
  // A FIFO, a device or a link to one in place of the user's file would hang
  // the start or fill the memory: it counts as damaged.
  const fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) {
    SetAside(path, "not a regular file");
    return StoreRead::Missing;
  }
  if (!ec && status.type() == fs::file_type::regular && fs::file_size(path, ec) > static_cast<std::uintmax_t>(kMaxDataFileSize) && !ec) {
    SetAside(path, "too large");
    return StoreRead::Missing;
  }
  std::string text;
  try {
    text = keys == KeyChoice::Probe ? ReadCipheredFile(path) : ReadCipheredFileWithKey(path, DataKey);
  } catch (const std::system_error& e) {
    // Unreadable (a folder of that name, no permission): left where it is.
    WriteLog("User file %s not readable: %s", {path, e.what()});
    return StoreRead::Missing;
  }
  if (text.empty()) {
    SetAside(path, "empty or not deciphered");
    return StoreRead::Missing;
  }
  std::string error;
  if (!XmlTryParse(doc, text, &error)) {
    SetAside(path, "not well-formed: " + error);
    return StoreRead::Missing;
  }
  return StoreRead::Loaded;
}

void WriteStore(const std::string& path, const pugi::xml_document& doc) {
  WriteCipheredFileWithKey(path, XmlSerialise(doc), DataKey);
}

}  // namespace velno
