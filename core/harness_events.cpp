/*
 * Builds the test-event lines laid out in harness_events.h and writes them to standard error only
 * while VELNO_TEST_EVENTS is "1". Each outside value passes through Value, which drops CRs and
 * then escapes the control characters.
 */
#include "core/harness_events.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/helpers.h"

namespace velno {

namespace {

std::string Value(std::string_view text) {
  std::string without_cr;
  without_cr.reserve(text.size());
  for (char c : text)
    if (c != '\r') without_cr += c;
  return EscapeControls(without_cr);
}

}  // namespace

bool HarnessEventsOn() {
  const char* v = std::getenv("VELNO_TEST_EVENTS");
  // Any other value, "true" or "01" among them, leaves the events off.
  return v && std::strcmp(v, "1") == 0;
}

std::string BoxEventLine(std::string_view title, std::string_view text) {
  return "VELNO-BOX title=" + Value(title) + " text=" + Value(text);
}

std::string DialogEventLine(std::string_view name) { return "VELNO-DIALOG " + Value(name); }

std::string UrlEventLine(std::string_view url) { return "VELNO-URL " + Value(url); }

void WriteHarnessEvent(const std::string& line) {
  if (!HarnessEventsOn()) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace velno
