// Starts the tests' loopback HTTP server (tests/support/http_fixture.py) for one test and stops it at
// the end. Every address it hands out is on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"

namespace velno::test {

class HttpFixture {
 public:
  // root: the folder served; log: the JSON-lines request log ("" for none); extra: more arguments
  // ("--rate", "N", "--shared-rate", "N", "--extra", "KEY=VALUE", "--tls", CERT, KEY: https).
  explicit HttpFixture(const std::string& root, const std::string& log = "",
                       const std::vector<std::string>& extra = {})
      : log_(log) {
    std::vector<std::string> args = {std::string(VELNO_SOURCE_DIR) + "/tests/support/http_fixture.py",
                                     "--root", root};
    if (!log.empty()) {
      args.push_back("--log");
      args.push_back(log);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& e : extra)
      if (e == "--tls") scheme_ = "https";
    proc_ = velno::Process::Start("python3", args);
    std::string got;
    // A loaded machine (a whole test run in parallel) can take long to start Python.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto chunk = proc_.ReadChunk(std::chrono::milliseconds(200));
      if (!chunk) break;
      got += *chunk;
    }
    if (got.rfind("PORT ", 0) == 0) port_ = std::stoi(got.substr(5));
    if (port_ <= 0) ADD_FAILURE() << "the HTTP fixture did not start: " << got << proc_.Errors();
  }
  ~HttpFixture() {
    proc_.Terminate();
    proc_.Wait();
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with --tls) followed by path (which starts with "/").
  std::string Url(const std::string& path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request log's lines so far.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
  std::string scheme_ = "http";
  velno::Process proc_;
  int port_ = 0;
};

}  // namespace velno::test
