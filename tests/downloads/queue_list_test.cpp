// The queue without downloads: list files in and out, the same-size
// question, the popup's moves and removals and their counters.
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <random>

#include "catalogue/list_files.h"
#include "core/cipherfile.h"
#include "core/ui_port.h"
#include "download_harness.h"
#include "downloads/queue.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;
using L = CatalogueService::List;

class QueueListTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    view_ = std::make_unique<RecordingView>(loop_);
    queue_ = std::make_unique<DownloadQueue>(catalogue_, nullptr, *view_, loop_, registry_);
  }
  SoftwarePtr Add(L list, const std::string& id, const std::string& file) {
    SoftwarePtr s = MakeItem(id, "Name " + id, "http://127.0.0.1:9/" + id + ".iso", file);
    catalogue_.Of(list).push_back(s);
    return s;
  }
  std::vector<std::string> RowIds() const {
    std::vector<std::string> ids;
    for (const auto& r : queue_->Rows()) ids.push_back(r.item->GetID());
    return ids;
  }
  std::vector<std::string> FileIds(const std::string& file) const {
    std::vector<std::string> ids;
    for (const auto& e : ReadListFile(file)) ids.push_back(e.id);
    return ids;
  }

  ScriptedUi ui_;
  ListCatalogue catalogue_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<DownloadQueue> queue_;
};

TEST_F(QueueListTest, SavedListLoadsFromEveryCatalogueAndSkipsUnknownEntries) {
  SoftwarePtr av = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr sof = Add(L::SOF, "sof-1", "ZAM_SOF.xml");
  SoftwarePtr ex = Add(L::EX, "ex-1", "ZAM_EXT.xml");
  SoftwarePtr gone = MakeItem("gone", "Gone", "http://x/y.iso", "ZAM_LNX.xml");
  const std::string saved = Pf("saved.xml");
  AddListEntry(saved, *av, 5000000);
  AddListEntry(saved, *sof, 3000000);
  AddListEntry(saved, *gone, 1);
  AddListEntry(saved, *ex, 1);
  AddListEntry(Pf("CFG/d_list.xml"), *gone, 7);  // the old queue goes
  queue_->LoadListFromFile(saved);
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1", "sof-1", "ex-1"}));
  EXPECT_EQ(queue_->Rows()[0].size_text, "4.77 Mb");
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1", "sof-1", "ex-1"}));
  EXPECT_EQ(view_->panels[3], "0/3");
  EXPECT_TRUE(queue_->State().start_enabled);
  EXPECT_TRUE(queue_->State().clear_enabled);
  // Saving writes the rows with their sizes back.
  queue_->SaveListToFile(Pf("out.xml"));
  const auto entries = ReadListFile(Pf("out.xml"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].id, "sof-1");
  EXPECT_EQ(entries[1].zam_xml, "ZAM_SOF.xml");
}

TEST_F(QueueListTest, LoadingTheQueueFileItselfKeepsItsEntries) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::UT, "ut-1", "ZAM_UTI.xml");
  AddListEntry(Pf("CFG/d_list.xml"), *a, 2000000);
  AddListEntry(Pf("CFG/d_list.xml"), *b, 2000000);
  queue_->LoadListFromFile(Pf("CFG/d_list.xml"));
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1", "ut-1"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1", "ut-1"}));
}

// The queue file chosen in "Load download list" under another name is still
// the queue file: its entries stay.
TEST_F(QueueListTest, TheQueueFileUnderAnotherNameKeepsItsEntries) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::UT, "ut-1", "ZAM_UTI.xml");
  fs::create_directory_symlink(Pf("CFG"), Pf("linked"));
  for (const std::string& name : {Pf("CFG/./d_list.xml"), Pf("ISO/../CFG/d_list.xml"), Pf("linked/d_list.xml")}) {
    SCOPED_TRACE(name);
    WriteDownloadListFile(Pf("CFG/d_list.xml"), {{a, 2000000}, {b, 3000000}});
    queue_->LoadListFromFile(name);
    EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(ReadListFile(Pf("CFG/d_list.xml"))[1].size, "3000000");
    EXPECT_EQ(view_->panels[3], "0/2");
  }
  EXPECT_TRUE(ui_.shown.empty());
}

// Two link checks of one item that ran at once (two quick clicks) end in one
// queue row: the later one is told the item is queued already.
TEST_F(QueueListTest, AnItemQueuedAlreadyIsNotQueuedAgain) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  queue_->AddToDownloadList(2000000, a, false);
  queue_->AddToDownloadList(2000000, a, false);
  ASSERT_EQ(queue_->Rows().size(), 1u);
  EXPECT_EQ(ReadListFile(Pf("CFG/d_list.xml")).size(), 1u);
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_EQ(ui_.shown.back().text, "Already in download list!");
  // A click asks no download question first: the one box says it is queued.
  ui_.shown.clear();
  ui_.answers = {MsgAnswer::Yes};
  queue_->AddToDownloadList(2000000, a, true);
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text, "Already in download list!");
  EXPECT_EQ(queue_->Rows().size(), 1u);
}

// A message box lets other events run: here a second check of the item ends
// while the first one's question is open. Whichever answers Yes first
// queues the item; the other is told it is queued already.
class NestingUi final : public Ui {
 public:
  explicit NestingUi(ScriptedUi& inner) : inner_(inner) { SetUi(this); }
  ~NestingUi() override { SetUi(&inner_); }
  std::function<void()> during_first_question;
  MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgKind kind,
                       MsgButtons buttons) override {
    if (auto during = std::exchange(during_first_question, nullptr)) during();
    return inner_.MessageBox(title, text, kind, buttons);
  }
  std::optional<std::string> PasswordBox(const std::string& c, const std::string& p) override {
    return inner_.PasswordBox(c, p);
  }
  std::optional<std::string> InputBox(const std::string& c, const std::string& p, const std::string& i) override {
    return inner_.InputBox(c, p, i);
  }
  std::optional<std::string> OpenFileDialog(const std::string& t, const std::string& f, const std::string& n,
                                            const std::vector<FileFilter>& x) override {
    return inner_.OpenFileDialog(t, f, n, x);
  }
  std::optional<std::string> SaveFileDialog(const std::string& t, const std::string& f, const std::string& n,
                                            const std::vector<FileFilter>& x) override {
    return inner_.SaveFileDialog(t, f, n, x);
  }
  std::optional<std::string> FolderDialog(const std::string& t, const std::string& f) override {
    return inner_.FolderDialog(t, f);
  }
  void OpenUrl(const std::string& url) override { inner_.OpenUrl(url); }
  [[noreturn]] void Terminate(int code) override { inner_.Terminate(code); }

 private:
  ScriptedUi& inner_;
};

TEST_F(QueueListTest, ASecondCheckEndingDuringTheQuestionQueuesNothingTwice) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  NestingUi ui(ui_);
  ui.during_first_question = [&] { queue_->AddToDownloadList(2000000, a, true); };
  ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
  queue_->AddToDownloadList(2000000, a, true);
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1"}));
  EXPECT_EQ(view_->panels[3], "0/1");
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_EQ(ui_.shown.back().text, "Already in download list!");
}

// A list that names an item twice gives one row, whichever loader reads it;
// the queue file is left naming it once.
TEST_F(QueueListTest, AListNamingAnItemTwiceGivesOneRow) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::UT, "ut-1", "ZAM_UTI.xml");
  const std::string twice = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ISOs>\n"
                            "<software ID=\"av-1\" ZAM_XML=\"ZAM_AVR.xml\" size=\"2000000\"/>\n"
                            "<software ID=\"ut-1\" ZAM_XML=\"ZAM_UTI.xml\" size=\"3000000\"/>\n"
                            "<software ID=\"av-1\" ZAM_XML=\"ZAM_AVR.xml\" size=\"2000000\"/>\n"
                            "</ISOs>\n";
  struct Way {
    const char* name;
    std::string file;
    std::function<void(const std::string&)> load;
  };
  const Way ways[] = {
      {"Load download list", Pf("saved.xml"), [&](const std::string& f) { queue_->LoadListFromFile(f); }},
      {"the queue file at start-up or after a language switch", Pf("CFG/d_list.xml"),
       [&](const std::string& f) {
         queue_->ResetCounters();
         queue_->LoadDownloadList(f);
       }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    queue_->ClearClick();
    WriteCipheredFileWithKey(w.file, twice, DataKey);
    ASSERT_EQ(FileIds(w.file).size(), 3u);
    w.load(w.file);
    EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(view_->panels[3], "0/2");
  }
  (void)b;
}

// A kill at any moment while the queue file loads itself leaves it whole.
TEST_F(QueueListTest, KillWhileTheQueueFileLoadsItselfLeavesItWhole) {
  std::vector<SizedItem> entries;
  for (int i = 0; i < 150; ++i)
    entries.push_back({Add(L::AV, "av-" + std::to_string(i), "ZAM_AVR.xml"), 2000000 + i});
  const std::string queue = Pf("CFG/d_list.xml");
  WriteDownloadListFile(queue, entries);
  std::mt19937 random(25);
  for (int run = 0; run < 30; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) queue_->LoadListFromFile(i % 2 ? queue : Pf("CFG/./d_list.xml"));
    }
    ::usleep(2000 + random() % 50000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto left = ReadListFile(queue);
    ASSERT_EQ(left.size(), 150u) << "run " << run;
    EXPECT_EQ(left[149].id, "av-149");
  }
}

// With CFG/ full, loading another list cannot write the new queue file: the
// old one and the queue stay, and the user is told.
TEST_F(QueueListTest, FullDiskKeepsTheQueueAndItsFile) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::AV, "av-2", "ZAM_AVR.xml");
  SmallDisk disk(Pf("CFG"), "256k");
  if (!disk.Ok()) GTEST_SKIP() << "needs root and mount namespaces";
  queue_->AddToDownloadList(2000000, a, false);
  ui_.shown.clear();
  std::vector<SizedItem> many;
  for (int i = 0; i < 400; ++i) many.push_back({Add(L::UT, "ut-" + std::to_string(i), "ZAM_UTI.xml"), 5000000});
  many.push_back({b, 5000000});
  WriteDownloadListFile(Pf("saved.xml"), many);
  FillDisk(Pf("CFG"));
  queue_->LoadListFromFile(Pf("saved.xml"));
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1"}));
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_NE(ui_.shown[0].text.find("could not be written"), std::string::npos) << ui_.shown[0].text;
  // Room again: the same command loads the list.
  fs::remove(Pf("CFG/.filler"));
  queue_->LoadListFromFile(Pf("saved.xml"));
  EXPECT_EQ(queue_->Rows().size(), 401u);
  EXPECT_EQ(ReadListFile(Pf("CFG/d_list.xml")).size(), 401u);
}

// With CFG/ full, no change of the queue is lost half-way: adding, removing by
// hand and the end of a download each leave the rows and the queue file
// alike, and the user is told. With room again the same commands work.
TEST_F(QueueListTest, FailedQueueWritesKeepRowsAndFileAlikeAndAreShown) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::AV, "av-2", "ZAM_AVR.xml");
  SoftwarePtr c = Add(L::UT, "ut-1", "ZAM_UTI.xml");
  SmallDisk disk(Pf("CFG"), "256k");
  if (!disk.Ok()) GTEST_SKIP() << "needs root and mount namespaces";
  queue_->AddToDownloadList(2000000, a, false);
  queue_->AddToDownloadList(2000000, c, false);
  FillDisk(Pf("CFG"));
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* told;
  };
  const Case cases[] = {
      {"add", [&] { queue_->AddToDownloadList(2000000, b, false); }, "Name av-2 could not be added"},
      {"remove by hand",
       [&] {
         ui_.answers = {MsgAnswer::Yes};
         queue_->PopupDelete(0);
       },
       "Name av-1 could not be removed"},
      {"download ended", [&] { queue_->RemoveListEntry(c); }, "offered again at the next start"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ui_.shown.clear();
    k.act();
    EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-1", "ut-1"}));
    EXPECT_EQ(view_->panels[3], "0/2");
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_NE(ui_.shown.back().text.find(k.told), std::string::npos) << ui_.shown.back().text;
    EXPECT_NE(ui_.shown.back().text.find("could not be written"), std::string::npos);
  }
  fs::remove(Pf("CFG/.filler"));
  queue_->AddToDownloadList(2000000, b, false);
  ui_.answers = {MsgAnswer::Yes};
  queue_->PopupDelete(0);
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"ut-1", "av-2"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"ut-1", "av-2"}));
}

// A loaded row takes the name recorded for its item's partial file, only
// when that file is there and the name stays a plain file of the download
// folder.
TEST_F(QueueListTest, ALoadedRowTakesOnlyAPlainRecordedPartialFileThatIsThere) {
  struct Case {
    const char* id;
    const char* file;   // the recorded name, as the XML text holds it
    const char* temp;   // the partial file made beside it ("" none)
    const char* row;    // the row's file
  };
  const Case cases[] = {
      {"av-1", "a.iso", "ISO/a.iso.temp", "a.iso"},
      {"av-2", "../b.iso", "b.iso.temp", ""},
      {"av-3", "c.iso", "", ""},
      {"av-4", "d&#10;x.iso", "ISO/d\nx.iso.temp", ""},
      {"av-5", "..", "ISO/...temp", ""},
  };
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<partials>\n";
  for (const Case& c : cases) {
    AddListEntry(Pf("CFG/d_list.xml"), *Add(L::AV, c.id, "ZAM_AVR.xml"), 2000000);
    text += std::string("<partial ID=\"") + c.id + "\" file=\"" + c.file + "\" folder=\"" + Pf("ISO") + "\"/>\n";
    if (*c.temp) WriteFile(Pf(c.temp), "part");
  }
  WriteCipheredFileWithKey(Pf("CFG/d_partial.xml"), text + "</partials>\n", DataKey);
  queue_->LoadDownloadList(Pf("CFG/d_list.xml"));
  ASSERT_EQ(queue_->Rows().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(queue_->Rows()[i].file, cases[i].row) << cases[i].id;
  EXPECT_TRUE(ui_.shown.empty());
}

TEST_F(QueueListTest, SameSizeAsThePresentImageAsksAndNoDropsTheEntry) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  SoftwarePtr b = Add(L::AV, "av-2", "ZAM_AVR.xml");
  WriteFile(Pf("ISO/a.iso"), std::string(1234, 'a'));
  a->SetPathIso(Pf("ISO") + "/");
  a->SetIsoFile("a.iso");
  AddListEntry(Pf("CFG/d_list.xml"), *a, 1234);
  AddListEntry(Pf("CFG/d_list.xml"), *b, 1234);  // no image: no question
  ui_.answers = {MsgAnswer::No};
  queue_->LoadDownloadList(Pf("CFG/d_list.xml"));
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Download - Name av-1");
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"av-2"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"av-2"}));
}

TEST_F(QueueListTest, PopupMovesAndRemovals) {
  for (const char* id : {"a", "b", "c", "d"}) queue_->AddToDownloadList(2000000, Add(L::AV, id, "ZAM_AVR.xml"), false);
  EXPECT_EQ(view_->panels[3], "0/4");
  queue_->MoveRowUp(3);
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"d", "a", "b", "c"}));
  queue_->MoveRowDown(0);
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"a", "b", "c", "d"}));  // order unchanged
  EXPECT_EQ(queue_->RowHint(1), "Remove Name b from download list");
  ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes, MsgAnswer::No};
  queue_->DoubleClickDelete(1);  // the counter stays
  EXPECT_EQ(view_->panels[3], "0/4");
  queue_->PopupDelete(0);  // the counter goes down
  EXPECT_EQ(view_->panels[3], "0/3");
  queue_->PopupDelete(0);  // No
  EXPECT_EQ(RowIds(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(FileIds(Pf("CFG/d_list.xml")), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(ui_.shown.back().text, "Do you want remove Name c from download list?");
  EXPECT_EQ(ui_.shown.back().title, "Remove Name c");
  ui_.answers = {MsgAnswer::Yes, MsgAnswer::Yes};
  queue_->PopupDelete(0);
  queue_->PopupDelete(0);
  EXPECT_TRUE(queue_->Rows().empty());
  EXPECT_FALSE(queue_->State().start_enabled);
  EXPECT_FALSE(queue_->State().clear_enabled);
  EXPECT_EQ(queue_->State().run_shape, ShapeBrush::Clear);
}

TEST_F(QueueListTest, AnItemAlreadyQueuedIsFoundAndMissingFilesAreEmpty) {
  SoftwarePtr a = Add(L::AV, "av-1", "ZAM_AVR.xml");
  EXPECT_FALSE(queue_->IsInDownloadList(*a, Pf("CFG/d_list.xml")));
  queue_->LoadDownloadList(Pf("CFG/none.xml"));
  EXPECT_TRUE(queue_->Rows().empty());
  queue_->AddToDownloadList(-1, a, false);  // the check found nothing: refused
  EXPECT_TRUE(queue_->Rows().empty());
  queue_->AddToDownloadList(5000000, a, false);
  EXPECT_TRUE(queue_->IsInDownloadList(*a, Pf("CFG/d_list.xml")));
  // The row keeps the length its link check measured, for the download to hold it to.
  ASSERT_EQ(queue_->Rows().size(), 1u);
  EXPECT_EQ(queue_->Rows()[0].size, 5000000);
  EXPECT_EQ(queue_->Rows()[0].checked_link, a->GetLinkDownload());
  EXPECT_EQ(queue_->FindSoftwareByID("av-1"), a);
  EXPECT_EQ(queue_->FindSoftwareByID("nope"), nullptr);
  // CLEAR empties the queue, its file and the counters.
  queue_->ClearClick();
  EXPECT_TRUE(queue_->Rows().empty());
  EXPECT_FALSE(fs::exists(Pf("CFG/d_list.xml")));
  EXPECT_EQ(view_->panels[3], "0");
}

}  // namespace
}  // namespace velno::test
