// The main window's controls during long jobs. While a drive or an image is
// created, or an item is removed from a drive, the window switches off what
// could start a second such job, and the commands that would empty or exchange
// the temporary and image folders the job works in; the job's end or error
// event switches it on again. Both lists are data: the window applies them to its controls by name.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace velno {

enum class ControlOp {
  Enable,
  Disable,
  BrushClear,  // the highlight shape behind a button shows nothing
  BrushSolid,  // the highlight shape is filled
};

struct ControlChange {
  std::string control;
  ControlOp op;
  bool operator==(const ControlChange&) const = default;
};

// What DisableControls does for the work mode ("USB"; anything else is ISO).
std::vector<ControlChange> DisableControlsPlan(const std::string& work_mode);
// What EnableControls does; drive_box_text is the drive box's text ("USB" or
// empty when no drive is chosen).
std::vector<ControlChange> EnableControlsPlan(const std::string& work_mode, const std::string& drive_box_text);

}  // namespace velno
