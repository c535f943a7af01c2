// Reading translation files with GNU gettext's PO parser.
#include <gtest/gtest.h>

#include <string>

#include "core/globals.h"
#include "core/messages.h"
#include "core/translator.h"
#include "core/ui/po_reader.h"
#include "test_support.h"

namespace velno {
namespace {

using test::WriteFile;

const char* const kItalian =
    "msgid \"\"\n"
    "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n"
    "#: unitrs.rsexit\n"
    "msgid \"Exit\"\n"
    "msgstr \"Esci\"\n"
    "\n"
    "#, fuzzy\n"
    "#: unitrs.rsyes\n"
    "msgid \"Yes\"\n"
    "msgstr \"Si\"\n"
    "\n"
    "#: tformmain.menufileexit.caption\n"
    "msgctxt \"tformmain.menufileexit.caption\"\n"
    "msgid \"Exit\"\n"
    "msgstr \"Esci\"\n"
    "\n"
    "msgctxt \"unitrs.rsfoundiso\"\n"
    "msgid \"Found %d software searching: %s\"\n"
    "msgstr \"Trovati %d software cercando: %s\"\n";

class PoReaderTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
};

TEST_F(PoReaderTest, ReadsReferencesContextsAndFlags) {
  WriteFile(Pf("it.po"), kItalian);
  auto entries = ui::ReadPoFile(Pf("it.po"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(PoEntryId(entries[0]), "unitrs.rsexit");
  EXPECT_EQ(entries[0].msgstr, "Esci");
  EXPECT_TRUE(entries[1].fuzzy);
  EXPECT_EQ(PoEntryId(entries[2]), "tformmain.menufileexit.caption");
  EXPECT_EQ(PoEntryId(entries[3]), "unitrs.rsfoundiso");
}

TEST_F(PoReaderTest, TheTranslatorAppliesARealFile) {
  WriteFile(Pf("languages/VELNO.it.po"), kItalian);
  Translator t(ui::ReadPoFile);
  ASSERT_TRUE(t.Apply("it"));
  EXPECT_EQ(Msg("rsexit"), "Esci");
  EXPECT_EQ(Msg("rsyes"), "Yes");
  EXPECT_EQ(GuardedMsg("rsfoundiso", "%d %s", "Found %d software searching: %s", {3, "x"}),
            "Trovati 3 software cercando: x");
}

TEST_F(PoReaderTest, ABrokenFileIsRefusedWithoutEndingTheProgram) {
  WriteFile(Pf("broken.po"), "msgid \"Exit\"\nmsgstr \"Esci\n\nthis is not a po file\n");
  EXPECT_THROW(ui::ReadPoFile(Pf("broken.po")), std::runtime_error);
  // The same text twice without a context is no valid translation file.
  WriteFile(Pf("twice.po"), "#: unitrs.rsexit\nmsgid \"Exit\"\nmsgstr \"Esci\"\n\n#: a.b\nmsgid \"Exit\"\nmsgstr \"E\"\n");
  EXPECT_THROW(ui::ReadPoFile(Pf("twice.po")), std::runtime_error);
  EXPECT_THROW(ui::ReadPoFile(Pf("missing.po")), std::runtime_error);
}

}  // namespace
}  // namespace velno
