/*
 * Builds version text from four numbers fixed at build time. GetAppVersionInfo makes one record on
 * its first call, VersionString fills in the placeholders, and ProgramVersion trims the default
 * string.
 */
#include "core/version.h"

#include "velno_version.h"

namespace velno {

namespace {
void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  // Searching resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}
}  // namespace

std::string AppVersionInfo::VersionString(const std::string& templ) const {
  std::string s = templ.empty() ? "{mjr}.{mnr}.{rev}.{bld}" : templ;
  ReplaceAll(s, "{mjr}", Major());
  ReplaceAll(s, "{mnr}", Minor());
  ReplaceAll(s, "{rev}", Revision());
  ReplaceAll(s, "{bld}", Build());
  return s;
}

const AppVersionInfo& GetAppVersionInfo() {
  static const AppVersionInfo info(VELNO_VERSION_MAJOR, VELNO_VERSION_MINOR, VELNO_VERSION_REVISION,
                                   VELNO_VERSION_BUILD);
  return info;
}

std::string ProgramVersion(const AppVersionInfo& info) {
  std::string v = info.VersionString();
  // A result shorter than two characters gives an empty string.
  return v.size() >= 2 ? v.substr(0, v.size() - 2) : std::string();
}

}  // namespace velno
