// Shared set-up of the creation tests: a throw-away program folder holding
// the program folder's 7z and a small tools archive made from the files a
// test stages, plus a few catalogue items.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/software.h"
#include "test_support.h"

namespace velno::test {

// The program's own tools archive, built from the repository's script and
// kept in the test's working folder between runs while the script and the
// data files are unchanged (ctest runs every test in a process of its own).
inline const std::string& RealToolsArchive() {
  namespace fs = std::filesystem;
  static std::string archive = [] {
    const fs::path repo = VELNO_SOURCE_DIR;
    std::string key;
    auto add = [&key](const fs::path& p) {
      std::error_code ec;
      key += p.filename().string() + ":" + std::to_string(fs::file_size(p, ec)) + ":" +
             std::to_string(fs::last_write_time(p, ec).time_since_epoch().count()) + "\n";
    };
    add(repo / "cmake/make_tools_archive.sh");
    std::vector<fs::path> data;
    for (const auto& e : fs::directory_iterator(repo / "data/tools")) data.push_back(e.path());
    std::sort(data.begin(), data.end());
    for (const auto& p : data) add(p);
    const fs::path cache = fs::absolute("creation_tools_cache");
    fs::create_directories(cache);
    const std::string out = (cache / "VELNO_1").string();
    if (fs::exists(out) && ReadFile(out + ".key") == key) return out;
    const std::string part = out + ".part-" + std::to_string(::getpid());
    ProcessResult r = RunProcess("bash", {(repo / "cmake/make_tools_archive.sh").string(), "/usr/lib/p7zip/7z", part,
                                          (repo / "data/tools").string()});
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    WriteFile(part + ".key", key);
    fs::rename(part, out);
    fs::rename(part + ".key", out + ".key");
    return out;
  }();
  return archive;
}

class CreationTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    namespace fs = std::filesystem;
    for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, Pf(f));
    fs::create_directories(Pf("CFG"));
  }

  // Builds VELNO_1 from members: archive path -> content, or "@/abs/path" to copy a file.
  void MakeToolsArchive(const std::map<std::string, std::string>& members) {
    namespace fs = std::filesystem;
    const std::string stage = Pf("stage");
    fs::remove_all(stage);
    fs::create_directories(stage);
    for (const auto& [path, content] : members) {
      fs::create_directories(fs::path(stage + "/" + path).parent_path());
      if (!content.empty() && content[0] == '@') {
        fs::copy_file(content.substr(1), stage + "/" + path);
        fs::permissions(stage + "/" + path, fs::perms::owner_all, fs::perm_options::add);
      } else {
        WriteFile(stage + "/" + path, content);
      }
    }
    fs::remove(Pf("VELNO_1"));
    ProcessOptions o;
    o.workdir = stage;
    ProcessResult r = RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("VELNO_1.7z"), "."}, o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    fs::rename(Pf("VELNO_1.7z"), Pf("VELNO_1"));
    fs::remove_all(stage);
  }

  static SoftwarePtr Item(const std::string& id, const std::string& name, const std::string& file) {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName(name);
    s->SetCatalogueFile(file);
    return s;
  }
  static void AddRule(Software& s, const std::string& name, const std::string& value) {
    s.GetRegole()->push_back(std::make_shared<Rule>(name, value));
  }
};

}  // namespace velno::test
