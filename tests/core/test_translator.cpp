// The interface language: codes, the language menu and the translator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/launch.h"
#include "core/settings.h"
#include "core/messages.h"
#include "core/translator.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::WriteFile;

TEST(LanguageCode, OnlyPlainCodesAreAccepted) {
  for (const char* ok : {"it", "pt_BR", "sr@latin", "zh-Hans", "abcdefghijklmnop"}) EXPECT_TRUE(IsPlainLanguageCode(ok)) << ok;
  for (const char* bad : {"", "../x", "it.UTF-8", "a/b", "abcdefghijklmnopq", "i t", "it\n"})
    EXPECT_FALSE(IsPlainLanguageCode(bad)) << bad;
}

TEST(LanguageCode, StartupLanguageFromTheCommandLineOrLang) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StartupLanguage(V{"VELNO", "--lang", "it"}, "de_DE.UTF-8"), "it");
  EXPECT_EQ(StartupLanguage(V{"VELNO", "--lang=pt_BR"}, nullptr), "pt_BR");
  EXPECT_EQ(StartupLanguage(V{"VELNO", "-l", "fr"}, nullptr), "fr");
  EXPECT_EQ(StartupLanguage(V{"VELNO"}, "de_DE.UTF-8"), "de_DE");
  EXPECT_EQ(StartupLanguage(V{"VELNO"}, "C"), "");
  EXPECT_EQ(StartupLanguage(V{"VELNO"}, nullptr), "");
  EXPECT_EQ(StartupLanguage(V{"VELNO", "--lang", "../../etc/x"}, "it"), "");
  EXPECT_EQ(StartupLanguage(V{"VELNO", "--lang"}, "es"), "es");
}

class LanguageFolderTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
};

TEST_F(LanguageFolderTest, MenuCodesComeFromFileNamesWithThreePieces) {
  for (const char* f : {"languages/app.it.po", "languages/app.po", "languages/app.pt.BR.po", "languages/a.de.po",
                        "languages/b.de.po", "languages/notes.txt"})
    WriteFile(Pf(f), "");
  fs::create_directories(Pf("languages/sub.fr.po"));  // a folder, not a file
  auto codes = LanguageMenuCodes(Pf("languages"));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "de", "it"}));
  EXPECT_TRUE(LanguageMenuCodes(Pf("missing")).empty());
  // Only the file name is split: a dotted folder path lists the same codes.
  WriteFile(Pf("velno-4.0.0/languages/app.it.po"), "");
  WriteFile(Pf("velno-4.0.0/languages/app.pt.BR.po"), "");
  EXPECT_EQ(LanguageMenuCodes(Pf("velno-4.0.0/languages")), std::vector<std::string>{"it"});
}

TEST_F(LanguageFolderTest, TheStoredLanguageIsUsedUnlessTheCommandLineNamesOne) {
  WriteFile(Pf("languages/VELNO.it.po"), "");
  WriteFile(Pf("languages/VELNO.de.po"), "");
  using V = std::vector<std::string>;
  struct Case {
    V args;
    const char* lang_env;
    std::string stored;
    std::string applied;  // the code whose file was read, "" for none
  } cases[] = {
      {{"VELNO"}, "de_DE.UTF-8", "it", "it"},             // the stored choice beats LANG
      {{"VELNO", "--lang", "de"}, nullptr, "it", "de"},   // the command line beats it
      {{"VELNO", "-l", "fr"}, nullptr, "it", ""},         // ... also naming a language without a file
      {{"VELNO", "--lang=../x"}, nullptr, "it", ""},      // ... or a code that is not plain
      {{"VELNO"}, "de_DE.UTF-8", "fr", "de"},             // a stored code without a file: LANG
      {{"VELNO"}, "de_DE.UTF-8", "../it", "de"},          // a stored code that is not plain: LANG
      {{"VELNO"}, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    std::string read_path;
    Translator t([&](const std::string& path) {
      read_path = path;
      return std::vector<PoEntry>{};
    });
    ApplyStartupLanguage(t, c.args, c.lang_env, c.stored);
    EXPECT_EQ(read_path, c.applied.empty() ? "" : Pf("languages/VELNO." + c.applied + ".po")) << c.stored;
  }
}

TEST_F(LanguageFolderTest, TheStoredLanguageIsReadOnlyFromAnExistingSettingsFile) {
  EXPECT_EQ(StoredLanguage(), "");
  EXPECT_FALSE(SettingsFileExists());  // reading made no file
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nlanguage=it\n");
  EXPECT_EQ(StoredLanguage(), "it");
}

TEST_F(LanguageFolderTest, ApplyTranslatesMessagesAndKeepsWindowTexts) {
  WriteFile(Pf("languages/VELNO.it.po"), "");
  WriteFile(Pf("languages/VELNO.pt.po"), "");
  std::string read_path;
  Translator t([&](const std::string& path) {
    read_path = path;
    PoEntry exit{"", {"unitrs.rsexit"}, "Exit", "Esci"};
    PoEntry fuzzy{"", {"unitrs.rsyes"}, "Yes", "Si", true};
    PoEntry empty{"", {"unitrs.rsno"}, "No", ""};
    PoEntry stale{"", {"unitrs.rsnosuchmessage"}, "x", "y"};
    PoEntry caption{"TFormMain.MenuFileExit.Caption", {}, "Exit", "Esci dal programma"};
    PoEntry plain{"", {}, "_Yes", "_Sì"};  // a window text found by its English text
    return std::vector<PoEntry>{exit, fuzzy, empty, stale, caption, plain};
  });
  EXPECT_TRUE(t.Apply("it"));
  EXPECT_EQ(read_path, Pf("languages/VELNO.it.po"));
  EXPECT_EQ(Msg("rsexit"), "Esci");
  EXPECT_EQ(Msg("rsyes"), "Yes");
  EXPECT_EQ(Msg("rsno"), "No");
  EXPECT_EQ(t.WindowText("tformmain.menufileexit.caption"), "Esci dal programma");
  EXPECT_EQ(t.Text("_Yes"), "_Sì");
  EXPECT_EQ(t.Text("Exit"), std::nullopt);  // message and design texts are found by their names only
  EXPECT_EQ(t.CurrentCode(), "it");

  // A code with a region falls back to its language's file.
  EXPECT_TRUE(t.Apply("pt_BR"));
  EXPECT_EQ(read_path, Pf("languages/VELNO.pt.po"));

  // No file, or a code that is not plain: nothing changes.
  read_path.clear();
  EXPECT_FALSE(t.Apply("de"));
  EXPECT_FALSE(t.Apply("../it"));
  EXPECT_TRUE(read_path.empty());
  EXPECT_EQ(Msg("rsexit"), "Esci");

  t.Reset();
  EXPECT_EQ(Msg("rsexit"), "Exit");
  EXPECT_EQ(t.WindowText("tformmain.menufileexit.caption"), std::nullopt);
  EXPECT_EQ(t.Text("_Yes"), std::nullopt);
}

TEST_F(LanguageFolderTest, AFileThatCannotBeReadChangesNothing) {
  WriteFile(Pf("languages/VELNO.it.po"), "");
  SetMsgTranslation("rsexit", "Esci");
  Translator t([](const std::string&) -> std::vector<PoEntry> { throw std::runtime_error("broken"); });
  EXPECT_FALSE(t.Apply("it"));
  EXPECT_EQ(Msg("rsexit"), "Esci");
  EXPECT_NE(test::TodaysLog().find("broken"), std::string::npos);
}

// Something in the translation file's place that is no file is never read,
// changes nothing, and the daily log names it and what it is: at start (the
// language of the command line, or a stored choice) and when chosen later.
TEST_F(LanguageFolderTest, AnythingButAFileInTheTranslationsPlaceIsNamed) {
  fs::create_directories(Pf("languages"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* why;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a named pipe"},
      {"zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "a device"},
      {"dangling", [](const std::string& p) { fs::create_symlink("/nowhere/VELNO.it.po", p); }, "a link to nothing"},
  };
  for (const auto& c : cases) {
    const std::string po = Pf("languages/VELNO.it.po");
    fs::remove(po);
    c.make(po);
    const std::string line = "Translation " + po + " not read: " + c.why;
    bool read = false;
    Translator t([&](const std::string&) {
      read = true;
      return std::vector<PoEntry>{};
    });
    auto logged = [&] {
      size_t n = 0;
      const std::string log = test::TodaysLog();
      for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
      return n;
    };
    const size_t before = logged();
    ApplyStartupLanguage(t, {"VELNO", "--lang", "it_IT"}, nullptr, "");
    EXPECT_EQ(logged(), before + 1) << c.what;
    ApplyStartupLanguage(t, {"VELNO"}, "C", "it");  // the stored choice, no other language
    EXPECT_EQ(logged(), before + 2) << c.what;
    EXPECT_FALSE(t.Apply("it")) << c.what;
    EXPECT_EQ(logged(), before + 3) << c.what;
    EXPECT_FALSE(read) << c.what;
    EXPECT_EQ(t.CurrentCode(), "") << c.what;
    EXPECT_EQ(Msg("rsexit"), "Exit") << c.what;
  }
  // Nothing there at all is no refusal.
  fs::remove(Pf("languages/VELNO.it.po"));
  Translator t([](const std::string&) { return std::vector<PoEntry>{}; });
  const std::string log = test::TodaysLog();
  EXPECT_FALSE(t.Apply("it"));
  EXPECT_EQ(test::TodaysLog(), log);
}

}  // namespace
}  // namespace velno
