// Settings that several parts of the program read, in one table: each entry
// names its section, its key and its one default, and is read and written
// through the functions below (on the settings file of core/settings.h).
// Code that holds an IniFile of its own reads the entry's section and key and
// takes SettingDefault() for a missing value.
#pragma once

#include <string>
#include <string_view>

namespace velno {

struct SettingKey {
  std::string_view section;
  std::string_view key;
};

// A whole-number setting with its default and the largest value it takes (a
// larger stored value reads as that).
struct IntSetting : SettingKey {
  int fallback;
  int most = 2147483647;
};

// A text setting whose default is computed when it is needed (it may depend
// on the program folder).
struct TextSetting : SettingKey {
  std::string (*fallback)();
};

namespace setting {
// [Settings] textsize: the font size of the window's lists and of the dialogs;
// at most 24, the largest size the font commands give and the window shows.
inline constexpr IntSetting TextSize{{"Settings", "textsize"}, 10, 24};
// [Settings] ISO_directory: the folder of the images (downloads, image dialogs).
std::string IsoDirectoryDefault();  // <program folder>/ISO
inline constexpr TextSetting IsoDirectory{{"Settings", "ISO_directory"}, &IsoDirectoryDefault};
}  // namespace setting

std::string SettingDefault(const TextSetting& s);
int SettingDefault(const IntSetting& s);

// The stored value, or the default when it is missing, is no number, or the
// settings file cannot be read. Never throws.
int ReadSetting(const IntSetting& s);
std::string ReadSetting(const TextSetting& s);
bool SettingStored(const SettingKey& s);  // false also when the file cannot be read

// Writes throw IniError when the settings file cannot be written.
void WriteSetting(const IntSetting& s, long long value);
void WriteSetting(const TextSetting& s, std::string_view value);
void DeleteSetting(const SettingKey& s);

// The font size the settings ask for: a stored positive size, otherwise the
// default (10).
int TextSizeSetting();

}  // namespace velno
