/*
 * Runs one ping of PingHost() and reads the reply from CFG/ping.txt. Test first takes a
 * process-wide recursive mutex and deletes any old file, then runs ping with its output sent to
 * that file, reads the file and deletes it. PingOutputAnswered then scans the text for a reply
 * line. An exception from running ping or reading the file is reported through OnReport and counts
 * as no answer.
 */
#include "core/connectivity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/webaddr.h"

namespace velno {

namespace {

// Splits at runs of spaces, tabs and carriage returns, so empty words never appear; for example, "
// 64 bytes  ms\r" gives {"64","bytes","ms"}.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool PingOutputAnswered(std::string_view output, int limit_ms) {
  size_t pos = 0;
  // Using <= lets a last line with no newline be read; after the last line pos becomes size()+1,
  // which ends the loop.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    auto words = Words(output.substr(pos, end - pos));
    pos = end + 1;
    // For example, "64 bytes from h: icmp_seq=1 ttl=64 time=12.3 ms" has eight words, and the word
    // before "ms" is "time=12.3". That gives 12.3, which is an answer under a 1000 ms limit. A
    // five-word line is skipped.
    if (words.size() <= 5 || words.back() != "ms") continue;
    std::string_view before = words[words.size() - 2];
    size_t eq = before.find('=');
    if (eq == std::string_view::npos) continue;
    std::string number(before.substr(eq + 1));
    if (number.empty()) continue;
    double ms = 0;
    if (!ParseDecimal(number, ms)) continue;
    if (ms >= 0 && ms < limit_ms) return true;
  }
  return false;
}

bool PingConnectivityTest::Test(int limit_ms, bool log, bool retry) {
  // One test at a time: the activation's test and a download command's test
  // run on workers and would delete each other's CFG/ping.txt.
  static std::recursive_mutex one_at_a_time;
  std::lock_guard<std::recursive_mutex> lock(one_at_a_time);
  const std::string out = ProgramPath("CFG/ping.txt");
  std::remove(out.c_str());
  if (log) WriteLog("1 - Run ping command");
  // Rounds the limit up to whole seconds, with at least 1: 1500 ms gives 2 and 1 ms gives 1. Zero
  // or a negative limit leaves -w off.
  int deadline = limit_ms <= 0 ? 0 : std::max(1, (limit_ms + 999) / 1000);
  std::vector<std::string> args = {PingHost(), "-c", "1"};
  if (deadline > 0) {
    args.push_back("-w");
    args.push_back(std::to_string(deadline));
  }
  bool answered = false;
  try {
    ProcessOptions opt;
    opt.out_file = out;
    opt.env = {"LC_ALL=C"};  // the reply's numbers with a decimal point
    opt.err = Stream::Discard;
    RunProcess(program, args, opt);
    std::ifstream in(out, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + out);
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    std::remove(out.c_str());  // a hand-over file: gone once read
    // With no limit, any reply time under 1000000 ms counts as an answer.
    answered = PingOutputAnswered(text.str(), limit_ms > 0 ? limit_ms : 1000000);
  } catch (const std::exception& e) {
    OnReport.Fire(GuardedMsg("rsfileerror", "%s %s", "File handling error occurred. Details: %s/%s",
                             {"EInOutError", e.what()}));
    answered = false;
  }
  // The retry passes retry=false, so there is at most one extra run; the recursive mutex lets this
  // thread lock it again.
  if (!answered && retry) return Test(limit_ms, log, false);
  return answered;
}

}  // namespace velno
