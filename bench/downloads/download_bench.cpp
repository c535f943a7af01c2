// Download benchmark.
//
//   velno_download_bench [parallel MiB] [single MiB] [shared rate MiB/s]
//
// 1. The loopback server (tests/support/http_fixture.py) serves with one rate
//    limit shared by all its connections. Each round: one wget fetches a file
//    of `single` MiB; then the queue downloads five files of `parallel` MiB in
//    five slots, once with wait_new 0 and once at the program's default pause
//    after each download (wait_new unset: 2 s). Three rounds (VELNO_BENCH_RUNS,
//    1 to 20); prints each throughput's median and the ratios with their
//    lowest and highest round (goal at wait_new 0: at least 0.9; the pause is
//    the program's and has no goal). Settings that differ from the program's
//    first start are printed beside the figures.
// 2. A queue file of 500 entries is loaded into the queue: prints the time
//    (goal: at most 1 s) and the heap growth of the queue's rows (goal: at
//    most 1 MiB).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_rounds.h"
#include "catalogue/list_files.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/process.h"
#include "downloads/queue.h"
#include "downloads/wget.h"

namespace fs = std::filesystem;
using namespace velno;
using Clock = std::chrono::steady_clock;
using bench::Median;

namespace {

class Catalogue final : public CatalogueService {
 public:
  SoftwareList lists[6];
  SoftwareList none;
  void LoadDerived() override {}
  void LoadAntivirus() override {}
  void LoadUtility() override {}
  void LoadLinux() override {}
  void ClearWindows() override {}
  void LoadExtra() override {}
  void LoadUseful() override {}
  void LoadExtraFiles() override {}
  void LoadSelectionList(const std::string&) override {}
  CatalogueDateTexts Dates() const override { return {}; }
  const SoftwareList& Items(List l) const override { return lists[static_cast<int>(l)]; }
  const SoftwareList& Selection() const override { return none; }
  void Reload() override {}
  void ClearSelection(int64_t) override {}
  SelectionTotals Totals() const override { return {}; }
  void SetTotals(const SelectionTotals&) override {}
  int64_t PersonalExtraSize() const override { return 0; }
};

class View final : public DownloadView {
 public:
  explicit View(QueuedEventLoop& loop) : loop_(loop) {}
  int numdl = 5;
  void Changed() override {}
  int NumDL() const override { return numdl; }
  void ShowDownloadPage() override {}
  void AddReportLine(const LogLine&) override {}
  void SetPanelText(const std::string&, int) override {}
  void SetStatusText(const std::string&) override {}
  void ResetStatus() override {}
  void ItemImageChanged(const SoftwarePtr&) override {}
  bool WaitUntil(const std::function<bool()>& pred, int ms) override { return loop_.RunUntil(pred, ms); }

 private:
  QueuedEventLoop& loop_;
};

void Sparse(const std::string& path, long long mib) {
  std::ofstream(path).close();
  fs::resize_file(path, static_cast<uintmax_t>(mib) * 1048576);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds: 3, or VELNO_BENCH_RUNS (1 to 20).
int Rounds() { return bench::RoundsFromEnvironment(3); }

// The settings file of a five-slot run: five slots (the first start has
// three) and the system's wget, with wait_new written only when it is given.
void WriteSettings(const std::string& dir, std::optional<int> wait_new) {
  std::ofstream ini(dir + "/CFG/VELNO.ini", std::ios::trunc);
  ini << "[Settings]\nISO_directory=" << dir << "/ISO\n[Download]\n";
  if (wait_new) ini << "wait_new=" << *wait_new << "\n";
  ini << "repo=1\nnumDL=5\n";
}

// The median of a ratio with its lowest and highest round, against a goal of
// at least `goal` (none when goal is 0): "met", "not met", or "not settled"
// when the rounds lie on both sides of it.
std::string RatioLine(const std::vector<double>& ratios, double goal) {
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  char line[160];
  if (goal > 0)
    std::snprintf(line, sizeof line, "%.3f (rounds %.3f to %.3f; goal >= %.2f: %s)", Median(ratios), *lo, *hi, goal,
                  *lo >= goal ? "met" : *hi < goal ? "not met" : "not settled");
  else
    std::snprintf(line, sizeof line, "%.3f (rounds %.3f to %.3f)", Median(ratios), *lo, *hi);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const long long parallel = argc > 1 ? std::atoll(argv[1]) : 200;
  const long long single = argc > 2 ? std::atoll(argv[2]) : 1000;
  const long long rate = argc > 3 ? std::atoll(argv[3]) : 40;
  char tmpl[] = "/tmp/velno-dlbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ProgramFolder = dir;
  AdmitProgramFolder();  // as the start does once the folder's check passed
  DataKey = BuildDataKey();
  fs::create_directories(dir + "/CFG");
  fs::create_directories(dir + "/ISO");
  fs::create_directories(dir + "/srv");
  WriteSettings(dir, 0);
  Sparse(dir + "/srv/single.bin", single);
  for (int i = 0; i < 5; ++i) Sparse(dir + "/srv/part" + std::to_string(i) + ".bin", parallel);

  Process server = Process::Start(
      "python3", {std::string(VELNO_SOURCE_DIR) + "/tests/support/http_fixture.py", "--root", dir + "/srv",
                  "--shared-rate", std::to_string(rate * 1048576)});
  std::string first;
  while (first.find('\n') == std::string::npos) {
    auto chunk = server.ReadChunk(std::chrono::milliseconds(200));
    if (!chunk) break;
    first += *chunk;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(first.c_str() + 5));

  QueuedEventLoop loop;
  SetGuiLoop(&loop);
  WorkerRegistry registry;
  // One wget of the whole size.
  auto one_wget = [&] {
    const auto t0 = Clock::now();
    {
      GroupProcess wget;
      wget.Start("wget", WgetDownloadArgs(dir + "/ISO/single.bin.temp", base + "/single.bin"), "", WgetEnvironment());
      while (wget.ReadChunk(std::chrono::milliseconds(100))) {
      }
      wget.Wait();
    }
    const double t = Seconds(Clock::now() - t0);
    std::error_code ec;
    if (fs::file_size(dir + "/ISO/single.bin.temp", ec) != static_cast<uintmax_t>(single) * 1048576) {
      std::fprintf(stderr, "benchmark failed: the single wget did not fetch the whole file\n");
      std::exit(1);
    }
    fs::remove(dir + "/ISO/single.bin.temp");
    return t;
  };
  // Five slots of the queue, with wait_new as given (unset: the default).
  auto five_slots = [&](std::optional<int> wait_new) {
    WriteSettings(dir, wait_new);
    Catalogue catalogue;
    View view(loop);
    fs::remove(dir + "/CFG/d_list.xml");
    double t = 0;
    {
      DownloadQueue queue(catalogue, nullptr, view, loop, registry);
      auto& av = catalogue.lists[0];
      for (int i = 0; i < 5; ++i) {
        auto s = std::make_shared<Software>();
        s->SetID("b-" + std::to_string(i));
        s->SetName("Part " + std::to_string(i));
        s->SetCatalogueFile("ZAM_AVR.xml");
        s->SetLinkDownload(base + "/part" + std::to_string(i) + ".bin");
        av.push_back(s);
        AddListEntry(dir + "/CFG/d_list.xml", *s, parallel * 1048576);
      }
      queue.LoadDownloadList(dir + "/CFG/d_list.xml");
      const auto t0 = Clock::now();
      queue.StartPauseClick();
      loop.RunUntil([&] { return queue.Run().done == 5 && !queue.Run().active; }, 3600 * 1000);
      t = Seconds(Clock::now() - t0);
      if (queue.Run().done != 5) {
        std::fprintf(stderr, "benchmark failed: the queue ended %d of its five downloads\n", queue.Run().done.load());
        std::exit(1);
      }
      queue.CloseAll();
    }
    registry.JoinAll();
    // Every run ends with the five whole files in the image folder.
    uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir + "/ISO"))
      if (e.is_regular_file()) bytes += e.file_size();
    if (bytes != 5 * static_cast<uintmax_t>(parallel) * 1048576) {
      std::fprintf(stderr, "benchmark failed: the five slots fetched %ju of %lld bytes\n", bytes, 5 * parallel * 1048576);
      std::exit(1);
    }
    for (const auto& e : fs::directory_iterator(dir + "/ISO")) fs::remove_all(e.path());
    return t;
  };

  const double mib_single = static_cast<double>(single), mib_parallel = 5.0 * static_cast<double>(parallel);
  std::vector<double> tp_single, tp_none, tp_default, ratio_none, ratio_default;
  for (int round = 0; round < Rounds(); ++round) {
    tp_single.push_back(mib_single / one_wget());
    tp_none.push_back(mib_parallel / five_slots(0));
    tp_default.push_back(mib_parallel / five_slots(std::nullopt));
    ratio_none.push_back(tp_none.back() / tp_single.back());
    ratio_default.push_back(tp_default.back() / tp_single.back());
    std::printf("round %d: one wget %.1f MiB/s, five slots %.1f MiB/s (wait_new 0), %.1f MiB/s (default pause)\n",
                round + 1, tp_single.back(), tp_none.back(), tp_default.back());
    std::fflush(stdout);
  }
  std::printf("one wget:        %lld MiB at %.1f MiB/s (median of %d)\n", single, Median(tp_single), Rounds());
  std::printf("five slots:      %.0f MiB at %.1f MiB/s with wait_new 0 [differs from the program's default: 2 s "
              "after each download; numDL 5, default 3]\n",
              mib_parallel, Median(tp_none));
  std::printf("five slots:      %.0f MiB at %.1f MiB/s at the default pause [differs from the program's default: "
              "numDL 5, default 3]\n",
              mib_parallel, Median(tp_default));
  std::printf("ratio, wait_new 0:         %s\n", RatioLine(ratio_none, 0.9).c_str());
  std::printf("ratio, at the default pause: %s (the pause is the program's: no goal)\n",
              RatioLine(ratio_default, 0).c_str());
  for (const auto& e : fs::directory_iterator(dir + "/srv")) fs::remove(e.path());

  // A queue file of 500 entries.
  {
    Catalogue big;
    View v(loop);
    fs::remove(dir + "/CFG/d_list.xml");
    for (int i = 0; i < 500; ++i) {
      auto s = std::make_shared<Software>();
      s->SetID("q-" + std::to_string(i));
      s->SetName("Queued item number " + std::to_string(i));
      s->SetVersion("1." + std::to_string(i));
      s->SetCatalogueFile("ZAM_AVR.xml");
      s->SetLinkDownload("http://velno.example/images/item-" + std::to_string(i) + ".iso");
      big.lists[0].push_back(s);
      AddListEntry(dir + "/CFG/d_list.xml", *s, 700LL * 1048576 + i);
    }
    DownloadQueue queue(big, nullptr, v, loop, registry);
    const size_t before = mallinfo2().uordblks;
    const auto t0 = Clock::now();
    queue.LoadDownloadList(dir + "/CFG/d_list.xml");
    const double t_load = Seconds(Clock::now() - t0);
    const size_t after = mallinfo2().uordblks;
    std::printf("500-entry queue: %zu rows loaded in %.3f s (goal <= 1 s), heap growth %.1f KiB (goal <= 1024 KiB)\n",
                queue.Rows().size(), t_load, (static_cast<double>(after) - static_cast<double>(before)) / 1024.0);
  }
  SetGuiLoop(nullptr);
  server.Terminate();
  server.Wait();
  fs::remove_all(dir);
  return 0;
}
