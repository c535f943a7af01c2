// Test support for the update import: a throw-away program folder with the
// real 7z, a fresh Ed25519 key pair (public key in CFG/update_key.pem),
// signed packages built with scripts/sign-update, and digests of the program
// folder's shipped files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/process.h"
#include "downloads/archive_check.h"
#include "downloads/import.h"
#include "test_support.h"

namespace velno::test {

inline std::string SourceRoot() { return VELNO_SOURCE_DIR; }

// Runs a program and fails the test when it does not end with 0.
inline std::string MustRun(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workdir = {}, std::vector<std::string> env = {}) {
  ProcessOptions o;
  o.workdir = workdir;
  o.env = std::move(env);
  o.err = Stream::ToStdout;
  ProcessResult r = RunProcess(program, args, o);
  EXPECT_EQ(r.exit_code, 0) << program << " " << (args.empty() ? "" : args[0]) << ": " << r.output;
  return r.output;
}

// The import's calls on the window, recorded as lines.
class RecordingImportHost final : public ImportHost {
 public:
  std::vector<std::string> report;   // the report tab's lines (cleared by ClearReport)
  std::vector<std::string> calls;    // every call in order
  std::map<int, std::string> panels;
  std::string status;
  void AddReportLine(const LogLine& line_line) override {
    const std::string& line = line_line.text();
    report.push_back(line);
    calls.push_back("report:" + line);
  }
  void ClearReport() override {
    report.clear();
    calls.push_back("clear");
  }
  void ShowReportPage() override { calls.push_back("page"); }
  void SetPanelText(const std::string& text, int panel) override {
    panels[panel] = text;
    calls.push_back("panel" + std::to_string(panel) + ":" + text);
  }
  void SetStatusCaption(const std::string& text) override {
    status = text;
    calls.push_back("status:" + text);
  }
  void UpdateLanguage() override { calls.push_back("language"); }
  void ReloadCatalogues() override { calls.push_back("reload"); }
  void ApplyTabFilters() override { calls.push_back("filters"); }
  void ApplyBanner(const std::string& path) override {
    calls.push_back("banner");
    std::filesystem::remove(path);
  }
  bool Called(const std::string& what) const {
    for (const auto& c : calls)
      if (c == what) return true;
    return false;
  }
};

// A program folder with 7z, a key pair, shipped files and a tools archive.
class PackageTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_key_ = DataKey;
    DataKey = BuildDataKey();
    namespace fs = std::filesystem;
    fs::copy_file("/usr/lib/p7zip/7z", Pf("7z"));
    fs::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"));
    fs::create_directories(Pf("CFG"));
    fs::create_directories(Pf("languages"));
    MustRun("openssl", {"genpkey", "-algorithm", "ed25519", "-out", Pf("private.pem")});
    MustRun("openssl", {"pkey", "-in", Pf("private.pem"), "-pubout", "-out", Pf("CFG/update_key.pem")});
    MustRun("openssl", {"genpkey", "-algorithm", "ed25519", "-out", Pf("other.pem")});
    WriteCatalogue(Pf("CFG/ZAM_AVR.xml"), "Old Rescue");
    WriteFile(Pf("CFG/license.txt"), "old agreement\n");
    WriteFile(Pf("languages/velno.de.po"), "old translation\n");
    WriteFile(Pf("velno"), "the executable\n");
    WriteFile(Pf("tools/efi/boot/grub.cod"), "old template\n");
    WriteFile(Pf("tools/menu.lst"), "title x\n");
    MustRun(Pf("7z"), {"a", "-t7z", Pf("tools.7z"), "efi", "menu.lst"}, Pf("tools"));
    fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
    fs::remove_all(Pf("tools"));
  }
  void TearDown() override {
    DataKey = saved_key_;
    ProgramFolderTest::TearDown();
  }

  // An enciphered catalogue with one item.
  static void WriteCatalogue(const std::string& path, const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteCipheredFileWithKey(path,
                             std::string(kXmlDeclaration) + "\n<antivirus date=\"2026-12-01-10:30\">\n"
                                 "<software ID=\"s-av-9\" name=\"" + name +
                                 "\" supporto=\"l\" version=\"1\"/>\n</antivirus>\n",
                             DataKey);
  }

  // Zips the folder's content (paths relative to it) into zip.
  void ZipFolder(const std::string& folder, const std::string& zip) {
    MustRun(Pf("7z"), {"a", "-tzip", zip, "."}, folder);
  }
  // Signs with scripts/sign-update; sequence 0 takes the script's own number.
  void Sign(const std::string& zip, const std::string& key, uint64_t sequence = 0) {
    std::vector<std::string> args;
    if (sequence) args = {"--sequence", std::to_string(sequence)};
    args.push_back(key);
    args.push_back(zip);
    MustRun(SourceRoot() + "/scripts/sign-update", args, {}, {"SEVENZIP=" + Pf("7z")});
  }
  void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> a = {SourceRoot() + "/tests/downloads/archive_tool.py"};
    a.insert(a.end(), args.begin(), args.end());
    MustRun("python3", a);
  }

  // Digests of every file of the program folder (or of another folder) except
  // the logs, the keys and the packages of the test.
  std::map<std::string, std::string> Snapshot(std::string root = "") {
    if (root.empty()) root = dir_.path();
    std::map<std::string, std::string> digests;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      if (rel.rfind("log", 0) == 0 || rel.rfind("pkg", 0) == 0 || rel.find(".pem") != std::string::npos) continue;
      if (it->is_symlink()) {
        digests[rel] = "link";
      } else if (it->is_regular_file()) {
        digests[rel] = FileSha256(it->path().string());
      } else if (it->is_directory()) {
        digests[rel] = "dir";
      }
    }
    return digests;
  }

 private:
  std::string saved_key_;
};

}  // namespace velno::test
