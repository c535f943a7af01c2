/*
 * Supplies the program's time: Now calls the clock SetClock installed, under one mutex shared by
 * both, or else the system clock; local time comes from localtime_r.
 */
#include "core/clock.h"

#include <mutex>

namespace velno {

namespace {
std::mutex g_clock_mutex;
std::function<TimePoint()> g_clock;
}  // namespace

TimePoint Now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

void SetClock(std::function<TimePoint()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::tm LocalTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string FormatLocalTime(TimePoint t, const char* format) {
  std::tm tm = LocalTime(t);
  char buf[128];
  // strftime returns 0 when the text would not fit in 128 bytes, so the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace velno
