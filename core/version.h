// The program's file version (four numbers carried by the build) and the
// version text made from it.
#pragma once

#include <string>

namespace velno {

class AppVersionInfo {
 public:
  AppVersionInfo(int major, int minor, int revision, int build)
      : major_(major), minor_(minor), revision_(revision), build_(build) {}
  std::string Major() const { return std::to_string(major_); }
  std::string Minor() const { return std::to_string(minor_); }
  std::string Revision() const { return std::to_string(revision_); }
  std::string Build() const { return std::to_string(build_); }
  // The template with every "{mjr}", "{mnr}", "{rev}" and "{bld}" replaced;
  // an empty template means "{mjr}.{mnr}.{rev}.{bld}".
  std::string VersionString(const std::string& templ = "") const;

 private:
  int major_, minor_, revision_, build_;
};

// The running program's version record (4.0.0.0 for this version).
const AppVersionInfo& GetAppVersionInfo();

// The version text of the caption and the logs: the default version string
// without its last two characters (4.0.0.0 gives 4.0.0; a build number of two
// digits keeps a trailing "." and its first digit, as stored texts expect).
std::string ProgramVersion(const AppVersionInfo& info = GetAppVersionInfo());

}  // namespace velno
