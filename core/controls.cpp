/*
 * Builds the ordered lists of control changes that the window applies by name when a long job
 * starts and ends. The disable plan switches off the job-starting commands and folder commands and
 * clears their highlight shapes, adding the drive menu items in USB mode. The enable plan turns
 * these back on, but the drive-test controls (USB mode) and MenuUSBCrea (other modes) come back
 * only when a drive is chosen.
 */
#include "core/controls.h"

namespace velno {

namespace {

// Appends one change per name, all with the same op; the plan keeps the order of these calls.
void Add(std::vector<ControlChange>& plan, ControlOp op, std::initializer_list<const char*> names) {
  for (const char* n : names) plan.push_back({n, op});
}

// Any box text other than "" or "USB" counts as a chosen drive.
bool DriveChosen(const std::string& text) { return !text.empty() && text != "USB"; }

// The job works in the temporary and image folders: while it runs they are
// neither emptied (also by the self-tests) nor exchanged under it.
constexpr std::initializer_list<const char*> kFolderCommands = {
    "MenuFileDeleteTemp", "MenuFileChooseISO", "ISOfold", "MenuDownFolder", "MenuUSBChangeTemp", "MenuFileCheckFunct"};

}  // namespace

std::vector<ControlChange> DisableControlsPlan(const std::string& work_mode) {
  std::vector<ControlChange> plan;
  Add(plan, ControlOp::Disable, {"runDL"});
  Add(plan, ControlOp::BrushClear, {"ShaperunDL"});
  Add(plan, ControlOp::Disable, {"searchUSB", "USBCombo", "creaISO", "creaUSB", "MenuISOCrea"});
  Add(plan, ControlOp::Disable, kFolderCommands);
  Add(plan, ControlOp::BrushClear, {"ShapeISOfold"});
  // Only the exact text "USB" picks the drive set; any other mode, even "usb", takes the else
  // branch.
  if (work_mode == "USB") {
    Add(plan, ControlOp::Disable,
        {"MenuUSBCrea", "MenuUSBSearch", "MenuUSBHideHD", "MenuUSBEstDir", "MenuUSBPartition",
         "MenuUSBRebuildPartition", "btnInfoUSB", "MenuUSBRWiso", "MenuUSBUpdateMenu", "MenuUSBFixKestrun",
         "MenuUSBFixBootsect", "MenuTestUSB", "ImageTestUSB"});
    Add(plan, ControlOp::BrushClear, {"ShapeTestUSB"});
  } else {
    Add(plan, ControlOp::Disable, {"MenuUSBCrea"});
  }
  Add(plan, ControlOp::Disable, {"MenuHelp"});
  return plan;
}

std::vector<ControlChange> EnableControlsPlan(const std::string& work_mode, const std::string& drive_box_text) {
  std::vector<ControlChange> plan;
  Add(plan, ControlOp::Enable, {"runDL"});
  Add(plan, ControlOp::BrushSolid, {"ShaperunDL"});
  Add(plan, ControlOp::Enable, {"searchUSB", "USBCombo", "creaISO", "creaUSB", "MenuISOCrea"});
  Add(plan, ControlOp::Enable, kFolderCommands);
  Add(plan, ControlOp::BrushSolid, {"ShapeISOfold"});
  if (work_mode == "USB") {
    Add(plan, ControlOp::Enable, {"MenuUSBCrea"});
    // Without a chosen drive, the drive-test controls are left as they are.
    if (DriveChosen(drive_box_text)) {
      Add(plan, ControlOp::Enable, {"ImageTestUSB"});
      Add(plan, ControlOp::BrushSolid, {"ShapeTestUSB"});
      Add(plan, ControlOp::Enable, {"MenuTestUSB"});
    }
    // This list is not the disable list turned around: it adds MenuUSBFormat and leaves
    // MenuUSBPartition, MenuUSBRebuildPartition and btnInfoUSB untouched.
    Add(plan, ControlOp::Enable,
        {"MenuUSBSearch", "MenuUSBHideHD", "MenuUSBEstDir", "MenuUSBFormat", "MenuUSBRWiso", "MenuUSBUpdateMenu",
         "MenuUSBFixKestrun", "MenuUSBFixBootsect"});
  } else if (DriveChosen(drive_box_text)) {
    // Outside USB mode, MenuUSBCrea stays off until a drive is chosen.
    Add(plan, ControlOp::Enable, {"MenuUSBCrea"});
  }
  Add(plan, ControlOp::Enable, {"MenuHelp"});
  return plan;
}

}  // namespace velno
