/*
 * Defines the program-wide values declared in globals.h with their start-up defaults; ProgramPath
 * joins a relative name onto ProgramFolder.
 */
#include "core/globals.h"

namespace velno {

std::string ProgramFolder = ".";
std::string IsoFolder;
std::string WorkMode;
std::string SudoPassword;
std::string DataKey;
std::string ActiveFileKey;
std::string VersionText;
int ProgramBuild = 19;
bool DirectExtract = true;
std::string LanguageCode;

std::string ProgramPath(const std::string& rel) {
  // An empty rel gives the folder itself, with no trailing slash.
  if (rel.empty()) return ProgramFolder;
  return ProgramFolder + "/" + rel;
}

}  // namespace velno
