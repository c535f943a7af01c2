// Digests of a large file: ComputeFileDigests (MD5 and SHA-1, the digest job's
// work) against md5sum followed by sha1sum on the same file, which is read
// once before timing so that both sides read from the page cache. Goal: at
// most 1.1 times the two tools' time.
//
// Usage: velno_digest_bench [size in MiB] [rounds]   (defaults 2048 and 3; the
// median round counts). The file lies in $TMPDIR (or /tmp) and is removed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "drives/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoal = 1.1;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool MakeFile(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t m = 0; m < mib && out; ++m) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

std::string ToolDigest(const std::string& tool, const std::string& file) {
  velno::ProcessResult r = velno::RunProcess(tool, {file});
  return r.output.substr(0, r.output.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [size in MiB] [rounds]\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/velno-digest-bench.bin";
  std::printf("Writing a %zu MiB file...\n", mib);
  if (!MakeFile(file, mib)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  // Warm the page cache.
  velno::ProcessOptions discard;
  discard.out = velno::Stream::Discard;
  velno::RunProcess("cat", {file}, discard);

  std::vector<double> ours, tools;
  bool same = true;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto d = velno::ComputeFileDigests(file);
    auto t1 = Clock::now();
    std::string md5 = ToolDigest("md5sum", file);
    std::string sha1 = ToolDigest("sha1sum", file);
    auto t2 = Clock::now();
    ours.push_back(Seconds(t0, t1));
    tools.push_back(Seconds(t1, t2));
    same = same && d && d->md5 == md5 && d->sha1 == sha1;
  }
  std::filesystem::remove(file);

  double a = Median(ours), b = Median(tools);
  std::printf("file: %zu MiB, rounds: %d (median)\n", mib, rounds);
  std::printf("velno MD5+SHA-1:      %.3f s (%.0f MiB/s)\n", a, static_cast<double>(mib) / a);
  std::printf("md5sum + sha1sum:     %.3f s (%.0f MiB/s)\n", b, static_cast<double>(mib) / b);
  std::printf("digests equal:        %s\n", same ? "yes" : "NO");
  std::printf("ratio: %.2f (goal: at most %.1f) %s\n", a / b, kGoal, a / b <= kGoal ? "OK" : "ABOVE GOAL");
  return same ? 0 : 1;
}
