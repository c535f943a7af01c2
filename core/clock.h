// The program's clock. Logs, dates and file names ask it for "now", so tests
// can fix the time.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace velno {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();
// Replaces the clock (nullptr restores the system clock).
void SetClock(std::function<TimePoint()> clock);

// Broken-down local time of a time point.
std::tm LocalTime(TimePoint t);
// strftime of the local time of t.
std::string FormatLocalTime(TimePoint t, const char* format);

}  // namespace velno
