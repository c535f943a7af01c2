// What the drive panel shows for a drive record: the six fields, the usage bar
// and its hint, the caption and the colour of the needed-space text.
#pragma once

#include <cstdint>
#include <string>

#include "drives/drive_view.h"
#include "drives/usb_info.h"

namespace velno {

struct UsageBarState {
  int64_t position = 0;
  int64_t maximum = 100;
  std::string hint;
};

// The usage bar for a drive size and its used bytes: maximum = total / 1000,
// position = used / 1000 (both rounded, ties to even) when at least 1 MiB is
// used, else position 0 and the hint "0/" + total.
UsageBarState UsageBar(int64_t total, int64_t used);

struct DriveDisplay {
  DriveFields fields;
  UsageBarState bar;
  std::string caption;     // "USB= model" or "Hard Disk= model"
  DriveSpaceColour colour = DriveSpaceColour::Green;
  int64_t drive_total = 0;  // TFormMain.DriveTotal
  int64_t drive_used = 0;   // TFormMain.DriveUsed
};

// The display of a record; `needed` is the personal Extra files' size plus the
// missing size: the text turns red when the free bytes are less.
DriveDisplay ComputeDriveDisplay(const USB_info& rec, int64_t needed);

// Rounds to the nearest whole number, ties to even.
int64_t RoundEven(double value);

}  // namespace velno
