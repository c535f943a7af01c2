// Shared fixture of the syslinux menu tests: a fresh program folder with the
// data key and a fixed version and site address, a drive folder and a
// temporary tree, a sink that records what the writers show, catalogue
// items made in a line, enciphered tools catalogues, inventories, and the
// comparison of written files with the golden files of tests/bootmenus/golden.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bootmenus/context.h"
#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/keys.h"
#include "test_support.h"

namespace velno::test {

// Records the writers' panel texts, report lines and log lines; may look at
// a file each time a given log line passes (to see hand-over files that live
// only during a run).
class RecordingMenuSink : public MenuSink {
 public:
  std::vector<std::string> panel, report, log;
  std::string watch_line, watch_file;
  std::optional<std::string> watched;  // the file's content when the line passed ("" = missing)
  void Panel(const std::string& text) override { panel.push_back(text); }
  void Report(const LogLine& line_line) override {
    const std::string& line = line_line.text();
    report.push_back(line);
  }
  void Log(const std::string& line) override {
    log.push_back(line);
    if (!watch_line.empty() && line == watch_line)
      watched = std::filesystem::exists(watch_file) ? ReadFile(watch_file) : std::string();
  }
  bool Logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

struct ToolDef {
  std::string name;
  std::vector<std::pair<std::string, std::string>> rules;  // name, plain value
};

class MenuTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_key_ = DataKey;
    saved_version_ = VersionText;
    DataKey = BuildDataKey();
    VersionText = "4.0.0";
    std::filesystem::create_directories(Pf("CFG"));
    std::filesystem::create_directories(Pf("drive"));
    std::filesystem::create_directories(Pf("Temp"));
  }
  void TearDown() override {
    DataKey = saved_key_;
    VersionText = saved_version_;
    ProgramFolderTest::TearDown();
  }

  std::string Drive() const { return Pf("drive"); }        // mount point
  std::string Temp() const { return Pf("Temp"); }          // temporary tree

  static SoftwarePtr Item(const std::string& id, const std::string& name, const std::string& catalogue,
                          const std::vector<std::pair<std::string, std::string>>& rules = {},
                          const std::string& help = "") {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName(name);
    s->SetCatalogueFile(catalogue);
    s->SetTextHelp(help);
    for (const auto& [n, v] : rules) s->GetRegole()->push_back(std::make_shared<Rule>(n, v));
    return s;
  }
  static SoftwarePtr WithTipo(SoftwarePtr s, const std::string& tipo) {
    s->SetHasTipo(true);
    s->SetTipo(tipo);
    return s;
  }

  // CFG/ZAM_TLS.xml, enciphered as shipped.
  void WriteTools(const std::vector<ToolDef>& tools) const {
    std::string xml = std::string(kXmlDeclaration) + "\n<tools date=\"2024-05-01-10:30\">\n";
    for (const auto& t : tools) {
      xml += "  <tool name=\"" + t.name + "\">\n    <regole>\n";
      for (const auto& [n, v] : t.rules)
        xml += "      <regola name=\"" + n + "\">" + EncipherText(v, DataKey) + "</regola>\n";
      xml += "    </regole>\n  </tool>\n";
    }
    xml += "</tools>\n";
    WriteCipheredFileWithKey(Pf("CFG/ZAM_TLS.xml"), xml, DataKey);
  }

  // The drive's inventory with the given entries (plain XML elements).
  void WriteInventory(const std::string& entries) const {
    WriteFile(Drive() + "/VELNO/software.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n" + entries + "</ISOs>\n");
  }

  static std::string GoldenDir(const std::string& name) {
    return (std::filesystem::path(VELNO_SOURCE_DIR) / "tests" / "bootmenus" / "golden" / name).string();
  }

  // Every file below root (relative paths) with its content.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file())
        files[std::filesystem::relative(e.path(), root).string()] = ReadFile(e.path().string());
    return files;
  }

  // The files below root (minus `ignore`) equal the golden folder byte for
  // byte (golden/README.md says where each folder's lines come from).
  // VELNO_UPDATE_GOLDEN=1 rewrites the golden folder from this run instead,
  // and the test fails all the same: a run with the switch set never passes.
  // Review the difference (git diff), then run again without it. Under CI
  // (CI set) the switch is refused and the folder left as it is.
  static void ExpectGolden(const std::string& root, const std::string& name,
                           const std::set<std::string>& ignore = {}) {
    auto files = Tree(root);
    for (const auto& i : ignore) files.erase(i);
    const std::string dir = GoldenDir(name);
    if (std::getenv("VELNO_UPDATE_GOLDEN")) {
      if (std::getenv("CI")) {
        ADD_FAILURE() << "VELNO_UPDATE_GOLDEN is refused under CI; " << name << " compared as it is";
      } else {
        std::filesystem::remove_all(dir);
        for (const auto& [rel, content] : files) WriteFile(dir + "/" + rel, content);
        ADD_FAILURE() << "golden/" << name << " rewritten from this run (VELNO_UPDATE_GOLDEN): review it with "
                      << "git diff, then run again without the switch";
        return;
      }
    }
    const auto golden = Tree(dir);
    std::set<std::string> names, golden_names;
    for (const auto& f : files) names.insert(f.first);
    for (const auto& f : golden) golden_names.insert(f.first);
    EXPECT_EQ(names, golden_names) << name;
    for (const auto& [rel, content] : golden) {
      auto it = files.find(rel);
      if (it != files.end()) {
        EXPECT_EQ(it->second, content) << name << "/" << rel;
      }
    }
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  RecordingMenuSink sink_;

 private:
  std::string saved_key_, saved_version_;
  test::EnvVar web_root_{"VELNO_WEB_ROOT", nullptr};  // the menus' default addresses
};

}  // namespace velno::test
