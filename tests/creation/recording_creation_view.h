// The window's side of a creation for tests: what the controller asks of
// the view, answered from plain fields, and the calls it made recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "creation/controller.h"

namespace velno::test {

// Getters answer from public fields a test sets; each recorded command appends its name, with any
// argument, to calls in order.
struct RecordingCreationView : CreationView {
  // The drive box starts as "USB" and the title as "VELNO"; device and temp stay empty until a
  // test fills them.
  std::string box = "USB", device, temp, title = "VELNO", caption;
  std::vector<std::string> calls, status_captions;
  bool efi = false, companion = true;
  std::string DriveBoxText() const override { return box; }
  std::string DeviceText() const override { return device; }
  std::string TempFolder() const override { return temp; }
  std::string WindowTitle() const override { return title; }
  void SetCaption(const std::string& c) override { caption = c; }
  void ClearDrivePanel() override { calls.push_back("ClearDrivePanel"); }
  // Records the colour in decimal, e.g. 255 gives "SearchUSB 255".
  void SetSearchUSBColour(uint32_t bgr) override { calls.push_back("SearchUSB " + std::to_string(bgr)); }
  // Neither ResetStatus nor ClearReport records anything, so neither ever appears in calls.
  void ResetStatus() override {}
  void ShowReportPage() override { calls.push_back("ShowReportPage"); }
  void ClearReport() override {}
  void SetStatusCaption(const std::string& t) override { status_captions.push_back(t); }
  void DisableControls() override { calls.push_back("DisableControls"); }
  void EnableControls() override { calls.push_back("EnableControls"); }
  void EnableMenuUSB(bool on) override { calls.push_back(on ? "MenuUSB on" : "MenuUSB off"); }
  bool CompanionOn() const override { return companion; }
  bool EfiMenuOn() const override { return efi; }
  // These answers are fixed (false, value-initialised counts), with no field to change them.
  bool PersistenceOn() const override { return false; }
  bool ShutdownAfterUSB() const override { return false; }
  bool ShutdownAfterISO() const override { return false; }
  SelectionCounts Counts() const override { return {}; }
  void ShowShutdownCountdown() override { calls.push_back("Shutdown"); }
  // Matches whole strings only; Count gives how often, e.g. 2 after DisableControls ran twice.
  bool Called(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
  long Count(const std::string& c) const { return std::count(calls.begin(), calls.end(), c); }
};

}  // namespace velno::test
