/*
 * Turns a drive record into what the drive panel shows. ComputeDriveDisplay fills the text fields,
 * rounds total and used bytes, and hands them to UsageBar, whose bar counts in thousands of bytes.
 */
#include "drives/drive_show.h"

#include <cfenv>
#include <cmath>

#include "core/helpers.h"

namespace velno {

// RoundEven(2.5) is 2 and RoundEven(3.5) is 4, while the rounding mode stays at its default.
int64_t RoundEven(double value) {
  // The default rounding mode rounds halves to even.
  return static_cast<int64_t>(std::nearbyint(value));
}

UsageBarState UsageBar(int64_t total, int64_t used) {
  UsageBarState s;
  s.maximum = RoundEven(static_cast<double>(total) / 1000.0);
  // Under 1048576 used bytes the bar stays empty. Used 1500500 gives 1500.5, which rounds to
  // position 1500.
  if (used >= 1048576) {
    s.position = RoundEven(static_cast<double>(used) / 1000.0);
    s.hint = FormatByteSize(static_cast<double>(used)) + "/" + FormatByteSize(static_cast<double>(total));
  } else {
    s.position = 0;
    s.hint = "0/" + FormatByteSize(static_cast<double>(total));
  }
  return s;
}

DriveDisplay ComputeDriveDisplay(const USB_info& rec, int64_t needed) {
  DriveDisplay d;
  d.fields.device = rec.DeviceUSB;
  d.fields.serial = rec.SerialUSB;
  d.fields.pnp = rec.SerialPNP;
  d.fields.label = rec.LabelUSB.empty() ? "No Label" : rec.LabelUSB;
  d.fields.total = FormatByteSize(rec.SpazioTotaleUsb);
  d.fields.free = FormatByteSize(rec.SpazioLiberoUsb);
  d.drive_total = RoundEven(rec.SpazioTotaleUsb);
  // Free bytes above the total make this negative, which leaves the bar empty.
  d.drive_used = RoundEven(rec.SpazioTotaleUsb - rec.SpazioLiberoUsb);
  d.bar = UsageBar(d.drive_total, d.drive_used);
  d.caption = (LowerAscii(rec.BusType) == "usb" ? "USB= " : "Hard Disk= ") + rec.ModelUSB;
  // Red only when the free bytes are less than needed. An exact match stays green.
  d.colour = rec.SpazioLiberoUsb < static_cast<double>(needed) ? DriveSpaceColour::Red : DriveSpaceColour::Green;
  return d;
}

}  // namespace velno
