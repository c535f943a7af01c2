/*
 * Reads and writes the shared settings table through the settings-file functions, and turns any
 * failed read into the entry's default, so no read throws. Integer reads treat INT_MIN as "not
 * stored" and cap the value at the entry's most. Text defaults are computed on each call through
 * the entry's function pointer. Writes and deletes pass straight through, so their exceptions
 * reach the caller.
 */
#include "core/settings_keys.h"

#include <algorithm>
#include <limits>

#include "core/globals.h"
#include "core/settings.h"

namespace velno {

std::string setting::IsoDirectoryDefault() { return ProgramFolder + "/ISO"; }

// A TextSetting with a null fallback pointer defaults to an empty string.
std::string SettingDefault(const TextSetting& s) { return s.fallback ? s.fallback() : std::string(); }
int SettingDefault(const IntSetting& s) { return s.fallback; }

int ReadSetting(const IntSetting& s) {
  try {
    // A stored value of exactly INT_MIN is indistinguishable from a missing key and also reads as
    // the fallback.
    constexpr int kNone = std::numeric_limits<int>::min();
    const int v = ReadSettingInteger(s.section, s.key, kNone);
    return v == kNone ? s.fallback : std::min(v, s.most);
  } catch (...) {
    return s.fallback;
  }
}

std::string ReadSetting(const TextSetting& s) {
  const std::string def = SettingDefault(s);
  try {
    return ReadSettingString(s.section, s.key, def);
  } catch (...) {
    return def;
  }
}

bool SettingStored(const SettingKey& s) {
  try {
    return SettingExists(s.section, s.key);
  } catch (...) {
    return false;
  }
}

void WriteSetting(const IntSetting& s, long long value) { WriteSettingInteger(s.section, s.key, value); }
void WriteSetting(const TextSetting& s, std::string_view value) { WriteSetting(s.section, s.key, value); }
void DeleteSetting(const SettingKey& s) { DeleteSetting(s.section, s.key); }

int TextSizeSetting() {
  const int size = ReadSetting(setting::TextSize);
  // ReadSetting only caps from above, so a stored 0 or negative size reaches this line. Stored 30
  // gives 24, stored -3 gives 10 and stored 12 gives 12.
  return size > 0 ? size : setting::TextSize.fallback;
}

}  // namespace velno
