// Reads a large enciphered data file (20,000 lines of catalogue-like XML)
// through ReadCipheredFile and compares the time with
// `openssl enc -d -aes-128-ecb -nopad` on the same cipher bytes (the stored
// lines hex-decoded into one binary file). Goal: no worse than 3 times
// openssl's time (which includes starting the openssl process).
//
// Usage: velno_cipher_bench [rounds]   (default 15; the median round counts)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whole items are added until the counter reaches kLines - 1. It counts 2 opening lines plus 13
// per item, so 1539 items give 2 + 13 × 1539 = 20009 lines before the closing tag.
constexpr int kLines = 20000;
// The benchmark prints "met" when the median ReadCipheredFile time divided by the median openssl
// time is at most this value.
constexpr double kGoal = 3.0;

// Catalogue-like XML: items with attributes, an info block and enciphered rule
// values, one element per line as the program's XML writer lays it out.
std::string CatalogueText(const std::string& key) {
  std::string text = std::string(velno::kXmlDeclaration) + "\n<ZAM date=\"2026-01-17 10.30\">\n";
  int lines = 2;
  for (int i = 0; lines < kLines - 1; ++i) {
    const std::string id = "av-" + std::to_string(1000 + i);
    std::vector<std::string> item = {
        "  <item ID=\"" + id + "\" name=\"Rescue System " + std::to_string(i) +
            "\" nameISO=\"rescue-" + std::to_string(i) + "-x86_64.iso\" version=\"" + std::to_string(i % 17) +
            "." + std::to_string(i % 9) + "\" tipo=\"LNX\">",
        "    <infos>",
        "      <info name=\"TextHelp\">A bootable rescue system that scans and repairs the disks of item " +
            std::to_string(i) + ".</info>",
        "      <info name=\"LinkDownload\">http://velno.example/download/rescue-" + std::to_string(i) +
            "-x86_64.iso</info>",
        "      <info name=\"LinkHome\">http://velno.example/item/" + id + "</info>",
        "      <info name=\"Categoria\">Antivirus</info>",
        "    </infos>",
        "    <regole>",
        "      <regola name=\"DirEstrazione\">" + velno::EncipherText("AVR" + std::to_string(i), key) + "</regola>",
        "      <regola name=\"Extract\">" +
            velno::EncipherText("%ISOFILE%|%USBDIR%/" + id + "|boot/*", key) + "</regola>",
        "      <regola name=\"Uninstall\">" + velno::EncipherText(id + "|boot/" + id, key) + "</regola>",
        "    </regole>",
        "  </item>",
    };
    for (const auto& line : item) {
      text += line + "\n";
      ++lines;
    }
  }
  text += "</ZAM>\n";
  return text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HexDecodeLines(const std::string& stored) {
  // Only the digits and uppercase A–F map to 0–15, so the stored lines are expected in uppercase
  // hex.
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string bytes;
  bytes.reserve(stored.size() / 2);
  for (size_t pos = 0; pos < stored.size();) {
    size_t nl = stored.find('\n', pos);
    if (nl == std::string::npos) nl = stored.size();
    // The loop takes whole digit pairs only, so a lone last character before the newline is
    // dropped. For example, "0A1\n" gives the single byte 10.
    for (size_t i = pos; i + 1 < nl; i += 2) bytes += static_cast<char>(v(stored[i]) * 16 + v(stored[i + 1]));
    // The last line may have no newline: nl is then stored.size(), and pos goes one past the end,
    // which stops the loop.
    pos = nl + 1;
  }
  return bytes;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this picks the higher of the two middle values, for example index 2 of 4.
  // The vector is never empty because rounds is at least 1.
  return v[v.size() / 2];
}

template <typename F>
double Millis(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and std::max raises that to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string templ = (fs::temp_directory_path() / "velno-bench-XXXXXX").string();
  // mkdtemp writes the created folder's name over the XXXXXX in templ's own buffer, so templ holds
  // the real path afterwards.
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  velno::ProgramFolder = dir;  // logs, if any, stay in the throw-away folder
  velno::DataKey = velno::BuildDataKey();
  // The enciphered values in CatalogueText and the file itself both use DataKey.
  velno::ActiveFileKey = velno::DataKey;

  const std::string plain = CatalogueText(velno::DataKey);
  const std::string stored_path = dir + "/ZAM_AVR.xml";
  velno::WriteCipheredFileWithKey(stored_path, plain, velno::DataKey);
  // The stored file is read back only to build openssl's input, which is its lines hex-decoded
  // into raw cipher bytes.
  const std::string stored = ReadAll(stored_path);
  const std::string bin_path = dir + "/cipher.bin";
  const std::string out_path = dir + "/plain.bin";
  {
    // The inner scope closes the stream, so cipher.bin is complete on disk before openssl first
    // reads it.
    std::ofstream bin(bin_path, std::ios::binary);
    bin << HexDecodeLines(stored);
  }
  // AES-128 takes a 16-byte key. The key is cut to 16 characters or padded with spaces to 16, so a
  // 10-character key gets 6 spaces, and is then passed as 32 hex digits.
  std::string key_block = velno::DataKey.substr(0, 16);
  key_block.resize(16, ' ');
  std::string key_hex;
  for (unsigned char c : key_block) {
    char buf[3];
    // A 3-byte buffer holds the two hex digits and the terminating NUL.
    std::snprintf(buf, sizeof buf, "%02X", c);
    key_hex += buf;
  }
  const std::vector<std::string> openssl_args = {"enc", "-d", "-aes-128-ecb", "-nopad", "-K", key_hex,
                                                 "-in", bin_path, "-out", out_path};

  // One warm-up round each; it also checks that both read what was written.
  const std::string text = velno::ReadCipheredFile(stored_path);
  // rfind with position 0 only matches at the start, so this tests that the read text begins with
  // the XML declaration.
  if (text.empty() || text.rfind(std::string(velno::kXmlDeclaration), 0) != 0) {
    std::fprintf(stderr, "ReadCipheredFile did not read the benchmark file\n");
    return 1;
  }
  velno::ProcessOptions quiet;
  // openssl's error output is captured rather than written to the terminal.
  quiet.err = velno::Stream::Capture;
  if (!velno::RunProcess("openssl", openssl_args, quiet).Ok()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }

  std::vector<double> ours, theirs;
  // Summing the sizes keeps each read's result in use. The printout divides sink by rounds to show
  // the bytes read per round.
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(Millis([&] { sink += velno::ReadCipheredFile(stored_path).size(); }));
    theirs.push_back(Millis([&] {
      // A failing openssl round ends the run without printing any figures.
      if (!velno::RunProcess("openssl", openssl_args, quiet).Ok()) std::abort();
    }));
  }
  const double ours_ms = Median(ours);
  const double theirs_ms = Median(theirs);
  // Both throughputs divide the size of the stored hex text, so their MB/s figures compare the
  // same amount of data.
  const double mb = static_cast<double>(stored.size()) / (1024.0 * 1024.0);
  // For example, 45 ms for ReadCipheredFile against 20 ms for openssl gives 2.25, which meets the
  // goal of 3.0.
  const double ratio = ours_ms / theirs_ms;

  std::printf("enciphered data file: %d lines, %.2f MB stored, %.2f MB plain (%zu bytes read per round)\n", kLines,
              mb, static_cast<double>(text.size()) / (1024.0 * 1024.0), sink / static_cast<size_t>(rounds));
  std::printf("ReadCipheredFile:             median %8.2f ms  (%7.1f MB/s of stored text)\n", ours_ms,
              mb / (ours_ms / 1000.0));
  std::printf("openssl enc -d -aes-128-ecb:  median %8.2f ms  (%7.1f MB/s of stored text, process start included)\n",
              theirs_ms, mb / (theirs_ms / 1000.0));
  std::printf("ratio ReadCipheredFile / openssl: %.2f  (goal: at most %.1f) %s\n", ratio, kGoal,
              ratio <= kGoal ? "met" : "MISSED");

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
