/*
 * Turns the text output of drive tools into fields of a USB_info record and into lists of devices.
 * Lines splits a listing into lines, Words splits a line on blanks and tabs, and
 * ParsePartitionLine picks the device and type text out of an fdisk partition line.
 * FdiskCandidates and ApplyFdiskListing build on ParsePartitionLine, and FileSystemWord reduces
 * the type text to one word. Separate functions read the by-id link name, its \xHH escapes and df
 * -P lines into the same record.
 */
#include "drives/drive_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/helpers.h"

namespace velno {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// A final newline adds no empty line, while "a\n\nb" keeps an empty middle line; a trailing
// carriage return is cut, so "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Empty text is rejected, so a missing column never counts as a number.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

}  // namespace

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

std::string FileSystemWord(std::string_view type_text) {
  // The substring checks come before the word split, so "W95 FAT32 (LBA)" gives "FAT32" and not
  // its last word "(LBA)".
  if (type_text.find("FAT32") != std::string_view::npos) return "FAT32";
  if (type_text.find("NTFS") != std::string_view::npos) return "NTFS";
  std::vector<std::string> w = Words(type_text);
  return w.empty() ? std::string() : w.back();
}

std::string FileSystemName(std::string_view type, std::string_view version) {
  // The type is compared in lower case, so "VFAT" matches too, but the version must match its case
  // exactly; any other type is returned trimmed, in its own case.
  const std::string t = LowerAscii(Trim(type));
  const std::string v = Trim(version);
  if (t.empty()) return {};
  if (t == "vfat") return v == "FAT32" || v == "FAT16" || v == "FAT12" ? v : std::string();
  if (t == "ntfs") return "NTFS";
  if (t == "exfat") return "exFAT";
  return Trim(type);
}

bool IsFirstPartitionName(std::string_view device) {
  constexpr std::string_view kDev = "/dev/";
  if (device.substr(0, kDev.size()) != kDev) return false;
  std::string_view name = device.substr(kDev.size());
  // The name needs at least four characters and must end in '1', so "sdb10" fails; everything
  // before the '1' must be lower case, so "nvme0n1p1" fails on its digits.
  if (name.size() < 4 || name.back() != '1') return false;
  std::string_view letters = name.substr(0, name.size() - 1);
  for (char c : letters)
    if (!IsLower(c)) return false;
  return letters.size() >= 3;  // "sd" and at least one disk letter
}

std::string DiskOfPartition(std::string_view device) {
  std::string d(device);
  size_t end = d.size();
  while (end > 0 && IsDigit(d[end - 1])) --end;
  if (end == d.size()) return d;
  // The digit before the 'p' is required, so "/dev/nvme0n1p1" gives "/dev/nvme0n1", but
  // "/dev/sdp1" keeps its letter and gives "/dev/sdp".
  if (end >= 2 && d[end - 1] == 'p' && IsDigit(d[end - 2])) --end;
  return d.substr(0, end);
}

namespace {

// The partition line of an fdisk listing: the device and the type text after
// the Id column ("" when the line is no partition line). Columns: Device
// [Boot "*"] Start End Sectors Size Id Type..., or for GPT: Device Start End
// Sectors Size Type...
struct PartitionLine {
  std::string device;
  std::string type;
};

PartitionLine ParsePartitionLine(std::string_view line) {
  PartitionLine p;
  std::vector<std::string> w = Words(line);
  if (w.size() < 5 || w[0].rfind("/dev/", 0) != 0) return p;
  size_t i = 1;
  if (w[i] == "*") ++i;
  // Start, End, Sectors are numbers; then Size; then (dos) the Id and the type.
  if (w.size() < i + 4 || !AllDigits(w[i]) || !AllDigits(w[i + 1]) || !AllDigits(w[i + 2])) return p;
  // Find the type text: the part of the line after the size word (and the Id for dos tables).
  size_t pos = 0;
  size_t word = 0;
  // Example: for "/dev/sdb1 * 2048 30277631 30275584 14.4G c W95 FAT32 (LBA)", i is 2 and
  // type_word is 6; "c" is a hex Id, so the type starts at word 7, "W95 FAT32 (LBA)".
  size_t type_word = i + 4;  // after Start End Sectors Size
  // A word counts as an Id only when more words follow it, so a one-word type stays even if it
  // looks hex; in GPT "EFI System", "EFI" is too long to be an Id.
  if (w.size() > type_word + 1) {
    const std::string& id = w[type_word];
    bool hex_id = id.size() <= 2 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (hex_id) ++type_word;
  }
  // Locate the start of word number type_word in the line.
  while (pos < line.size()) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) break;
    // The raw line is walked, not the words, so the type text keeps its inner spacing.
    if (word == type_word) break;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    ++word;
  }
  p.device = w[0];
  // The type is empty when the line ends before word type_word, yet the device is still set.
  p.type = pos < line.size() ? Trim(line.substr(pos)) : std::string();
  return p;
}

}  // namespace

std::vector<std::string> FdiskCandidates(std::string_view listing, bool ntfs) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(listing)) {
    PartitionLine p = ParsePartitionLine(line);
    if (p.device.empty() || !IsFirstPartitionName(p.device)) continue;
    std::string fs = FileSystemWord(p.type);
    if (fs != "FAT32" && !(ntfs && fs == "NTFS")) continue;
    bool seen = false;
    // The linear search keeps each device's first occurrence, in listing order.
    for (const std::string& d : out) seen = seen || d == p.device;
    if (!seen) out.push_back(p.device);
  }
  return out;
}

double DiskLineBytes(std::string_view line) {
  std::vector<std::string> w = Words(line);
  // The search starts at 1 because the count is the word before "bytes"; "Disk /dev/sdb: 14.4 GiB,
  // 15502147584 bytes, 30277632 sectors" gives 15502147584.
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "bytes" || w[i] == "bytes,") {
      std::string n = w[i - 1];
      if (AllDigits(n)) return std::strtod(n.c_str(), nullptr);
    }
  }
  return -1;
}

void ApplyFdiskListing(std::string_view listing, USB_info& rec) {
  // "/dev/sdb1" gives "/dev/sdb:", which is the second word of that disk's line.
  const std::string disk_word = DiskOfPartition(rec.DeviceUSB) + ":";
  for (std::string_view line : Lines(listing)) {
    std::vector<std::string> w = Words(line);
    if (w.size() <= 2) continue;
    if (w[0] == "Disk" && w[1] == disk_word) {
      double bytes = DiskLineBytes(line);
      if (bytes >= 0) rec.SpazioTotaleUsb = bytes;
    } else if (w[0] == rec.DeviceUSB) {
      PartitionLine p = ParsePartitionLine(line);
      // The last matching partition line wins, and an empty type text sets FileSystem to "".
      if (!p.device.empty()) rec.FileSystem = FileSystemWord(p.type);
    }
  }
}

std::string DecodeLinkName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Four characters must remain; a backslash that is not followed by 'x' and two hex digits is
    // copied as it is.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      // "MY\x20USB" becomes "MY USB", since hex 20 is a space.
      out += static_cast<char>(std::strtol(std::string(name.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

void ApplyByIdName(std::string_view link_name, USB_info& rec) {
  std::vector<std::string> parts = SplitList(link_name, '-');
  // SplitList drops blanks at the start of pieces; link names carry none.
  if (parts.empty()) return;
  // Example: "usb-Velno_Test_Disk_0123-0:0-part1" gives BusType "usb", SerialPNP "0123" and
  // ModelUSB "Velno Test Disk".
  rec.BusType = parts[0];
  if (parts.size() < 2) {
    rec.ModelUSB.clear();
    rec.SerialPNP.clear();
    return;
  }
  std::vector<std::string> pieces = SplitList(parts[1], '_');
  // An empty piece list leaves ModelUSB and SerialPNP as they were.
  if (pieces.empty()) return;
  rec.SerialPNP = pieces.back();
  if (pieces.size() == 1) {
    // A single piece serves as both the model and the serial.
    rec.ModelUSB = pieces[0];
  } else {
    std::string model;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) model += (i ? " " : "") + pieces[i];
    rec.ModelUSB = model;
  }
}

bool ReadMountInfo(std::string_view df_output, const std::string& device, USB_info& rec) {
  bool found = false;
  for (std::string_view line : Lines(df_output)) {
    if (line.empty()) continue;
    std::vector<std::string> w = Words(line);
    // df's header line never matches, because its first word is not the device.
    if (w.size() < 6 || w[0] != device) continue;
    // The mount point: everything after the fifth column.
    size_t pos = 0;
    // Skips the first five columns in the raw line, so blanks inside the mount point survive.
    for (int col = 0; col < 5; ++col) {
      while (pos < line.size() && IsBlank(line[pos])) ++pos;
      while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    rec.MountPoint = std::string(line.substr(pos));
    // The fourth word is the count of available 1-KiB blocks; 15124984 gives 15487983616 bytes.
    rec.SpazioLiberoUsb = AllDigits(w[3]) ? std::strtod(w[3].c_str(), nullptr) * 1024.0 : 0;
    found = true;
  }
  return found;
}

}  // namespace velno
