// The connectivity test: one ping of the test host, its output saved to
// CFG/ping.txt of the program folder and read back. The test waits for ping,
// so callers run it on a worker thread; ping's own deadline bounds the wait.
#pragma once

#include <string>
#include <string_view>

#include "core/events.h"
#include "core/services.h"

namespace velno {

// True when a line of ping's output is a reply: more than five blank-separated
// words, the last one "ms", and the number after "=" in the word before it
// (the reply time in ms) below limit_ms.
bool PingOutputAnswered(std::string_view output, int limit_ms);

class PingConnectivityTest final : public ConnectivityTest {
 public:
  // Deletes CFG/ping.txt, runs ping (-c 1, -w the limit in whole seconds, at
  // least 1) against PingHost() with its output in CFG/ping.txt, reads the
  // file and deletes it. With retry, a failed test runs once more.
  bool Test(int limit_ms, bool log, bool retry) override;
  // Where a file error is reported (the report tab).
  WorkerEvent<std::string> OnReport;
  // The ping program (tests swap it).
  std::string program = "ping";
};

}  // namespace velno
