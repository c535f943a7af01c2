// Loads a generated catalogue set of 5,000 items (1,250 each in the
// Antivirus, Utility, Linux and useful-software catalogues, plus a derived
// list of 40 entries), stored enciphered line by line as the program folder
// holds them, into the catalogue lists (Catalogue::LoadCatalogues), and
// compares the time with merely deciphering the same files
// (ReadCipheredFile). Goals: under 150 ms, and at most 2 times the deciphering.
//
// Usage: velno_catalogue_bench [rounds]   (default 15; the median round counts)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "catalogue/catalogue.h"
#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/ui_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each of the four main catalogues gets this many items, so a full load holds 4 × 1250 = 5000, the
// count checked after every round.
constexpr int kItemsPerFile = 1250;
// Derived entries are referenced by the main catalogues through i % kDerived, so each name
// Derived_0_DER to Derived_39_DER is used.
constexpr int kDerived = 40;
// Both goals must hold for the final line to report "met": the load median under this time and the
// load/decipher ratio at or below kGoalRatio.
constexpr double kGoalMs = 150.0;
constexpr double kGoalRatio = 2.0;

// The value is enciphered with DataKey here, on its own, so DataKey must be built before any
// generator runs; main builds it before making the file list.
std::string Rule(const char* name, const std::string& value) {
  return "      <regola name=\"" + std::string(name) + "\">" + velno::EncipherText(value, velno::DataKey) +
         "</regola>\n";
}

std::string DerivedList() {
  std::string t = std::string(velno::kXmlDeclaration) + "\n<derivate date=\"2024-05-01-10:30\">\n";
  for (int i = 0; i < kDerived; ++i) {
    t += "  <software name=\"Derived_" + std::to_string(i) + "_DER\" supporto=\"wl\">\n    <regole>\n";
    t += Rule("Extract", "x|casper/* isolinux/* boot/* EFI/*|DirEstrazione");
    t += Rule("TestoDaSost", "DirEstrazione/isolinux/txt.cfg|DirEstrazione/isolinux/txt.cfg|/casper/|/DirEstrazione/casper/");
    t += Rule("PathMenuUSB", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                             "boot=casper live-media-path=/DirEstrazione/casper quiet splash --");
    t += Rule("PathMenuISO", "name_software|KERNEL /DirEstrazione/casper/vmlinuz|INITRD /DirEstrazione/casper/initrd|"
                             "boot=casper live-media-path=/DirEstrazione/casper quiet splash --");
    // Only every fourth entry gets this extra rule: i = 0, 4, …, 36, so 10 of the 40.
    if (i % 4 == 0) t += Rule("CreaPersistenza", "DirEstrazione/casper-rw|1|1");
    t += "    </regole>\n  </software>\n";
  }
  return t + "</derivate>\n";
}

std::string MainCatalogue(const std::string& root, const std::string& prefix) {
  std::string t = std::string(velno::kXmlDeclaration) + "\n<" + root + " date=\"2024-05-01-10:30\">\n";
  for (int i = 0; i < kItemsPerFile; ++i) {
    const std::string n = std::to_string(i);
    // The prefix keeps IDs distinct across files and i within one, e.g. prefix "av", i = 7 gives
    // "s-av-7-01".
    const std::string id = "s-" + prefix + "-" + n + "-01";
    // The value cycles with i % 10: 0 gives "u", 1 gives "i", every other digit "ui".
    const char* disp = i % 10 == 0 ? "u" : i % 10 == 1 ? "i" : "ui";
    // The version varies with i, e.g. i = 100 gives "15.1" (100 % 17 = 15, 100 % 9 = 1); item 45
    // points to Derived_5_DER.
    t += "  <software ID=\"" + id + "\" derivata=\"Derived_" + std::to_string(i % kDerived) + "_DER\" disp=\"" + disp +
         "\" name=\"Rescue System " + n + "\" nameISO=\"rescue-" + n + "-*.iso\" supporto=\"wl\" version=\"" +
         std::to_string(i % 17) + "." + std::to_string(i % 9) + "\">\n";
    t += "    <regole>\n";
    t += Rule("DirEstrazione", prefix + n);
    t += Rule("Uninstall", "DirEstrazione");
    t += "    </regole>\n    <infos>\n";
    t += "      <info name=\"TextHelp\">A bootable rescue system that scans and repairs the disks of item " + n +
         ".</info>\n";
    t += "      <info name=\"LinkDownload\">http://downloads.velno.example/rescue-" + n + "-x86_64.iso</info>\n";
    t += "      <info name=\"LinkHome\">http://www.velno.example/catalogue/" + id + "</info>\n";
    // Each item carries two Categoria infos, the first one of 23 values by i % 23.
    t += "      <info name=\"Categoria\">category " + std::to_string(i % 23) + "</info>\n";
    t += "      <info name=\"Categoria\">live cd</info>\n";
    t += "    </infos>\n  </software>\n";
  }
  return t + "</" + root + ">\n";
}

std::string SoftEng() {
  std::string t = std::string(velno::kXmlDeclaration) + "\n<softeng date=\"2024-05-01-10:30\">\n";
  for (int i = 0; i < kItemsPerFile; ++i) {
    const std::string n = std::to_string(i);
    t += "  <software ID=\"s-sof-" + n + "-01\" name=\"Useful Tool " + n + "\" nameFile=\"tool-" + n +
         ".exe\" version=\"1." + n + "\">\n    <infos>\n";
    t += "      <info name=\"TextHelp\">A useful program number " + n + "</info>\n";
    t += "      <info name=\"LinkDownload\">http://downloads.velno.example/tool-" + n + ".exe</info>\n";
    t += "      <info name=\"LinkHome\">http://www.velno.example/catalogue/s-sof-" + n + "-01</info>\n";
    t += "      <info name=\"Categoria\">Tools</info>\n";
    t += "    </infos>\n  </software>\n";
  }
  return t + "</softeng>\n";
}

// The element at index size/2 after sorting; with the default 15 rounds that is the 8th smallest.
// The list is never empty here, as rounds is at least 1 and a failed round returns before this is
// reached.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument reads as at most 0 and is raised to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // The process ID in the name keeps runs started at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velno-catalogue-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "CFG");
  velno::ProgramFolder = dir.string();
  velno::AdmitProgramFolder();  // as the start does once the folder's check passed
  velno::DataKey = velno::BuildDataKey();
  // The reads below are given no key, so the key they go by is set to the one the files are
  // written with.
  velno::ActiveFileKey = velno::DataKey;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"ZAM_DER.xml", DerivedList()},
      {"ZAM_AVR.xml", MainCatalogue("antivirus", "av")},
      {"ZAM_UTI.xml", MainCatalogue("utility", "ut")},
      {"ZAM_LNX.xml", MainCatalogue("linux", "lnx")},
      {"ZAM_SOF.xml", SoftEng()},
  };
  size_t stored = 0;
  for (const auto& [name, text] : files) {
    velno::WriteCipheredFileWithKey((dir / "CFG" / name).string(), text, velno::DataKey);
    // This sums the enciphered sizes on disk, reported in decimal megabytes.
    stored += fs::file_size(dir / "CFG" / name);
  }

  std::vector<double> decipher_ms, load_ms;
  size_t items = 0;
  // Each round first times deciphering all five files, then a load into a fresh Catalogue, so no
  // round starts with lists filled by the one before.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    size_t plain = 0;
    // The deciphered sizes are summed and checked below.
    for (const auto& [name, text] : files) plain += velno::ReadCipheredFile((dir / "CFG" / name).string()).size();
    auto t1 = Clock::now();
    velno::Catalogue cat;
    cat.LoadCatalogues();
    auto t2 = Clock::now();
    items = cat.ListaSoftAV.size() + cat.ListaSoftUT.size() + cat.ListaSoftLNX.size() + cat.ListaSoftSOF.size();
    // A wrong count ends the run with status 1 before any time is kept, so a load that drops items
    // cannot be reported as fast.
    if (plain == 0 || items != 4 * kItemsPerFile || cat.ListaSoftDER.size() != kDerived) {
      std::fprintf(stderr, "unexpected result: %zu items, %zu derived\n", items, cat.ListaSoftDER.size());
      return 1;
    }
    decipher_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    load_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(dir);

  const double d = Median(decipher_ms), l = Median(load_ms);
  // For example, decipher 40 ms and load 70 ms give 1.75; with 70 < 150 both goals are met.
  const double ratio = l / d;
  std::printf("catalogue set: %zu items + %d derived entries, %.1f MB stored\n", items, kDerived, stored / 1e6);
  std::printf("decipher only (ReadCipheredFile): %.1f ms (median of %d)\n", d, rounds);
  std::printf("load into lists (LoadCatalogues): %.1f ms (median of %d)\n", l, rounds);
  std::printf("ratio load/decipher: %.2f (goal <= %.1f); load goal < %.0f ms: %s\n", ratio, kGoalRatio, kGoalMs,
              (l < kGoalMs && ratio <= kGoalRatio) ? "met" : "NOT met");
  // The status is 0 whether or not the goals are met; only a wrong count returns 1.
  return 0;
}
