// The two install-script commands that turn an image's own boot menu into a
// menu file of the other boot loader:
//   MenuEuristico        a syslinux/isolinux menu (p1) -> a GRUB2 menu file (p2),
//                        framed by entries back to the item's GRUB2 category menu;
//   MenuGrub2ToSyslinux  a GRUB2 menu (p1) -> a syslinux menu file (p2) with the
//                        standard header.
// p1 and p2 are script paths below the target root (a leading "/" means the
// root, backslashes count as slashes); a path that climbs out of the root or
// leaves it through a link is refused and logged in the root's error.log. A
// missing source is one line in error.log: "MenuEuristico: <root><p1> not found".
// An entry that GRUB could not boot (no kernel, or a syslinux module or menu
// file as its kernel) is left out with one error.log line; no line of any
// input ends the caller: a converter that fails logs one line and writes
// nothing broken.
// Words taken from an image's menu never become GRUB script: titles and help
// texts are quoted, command words keep their meaning but cannot end an entry,
// start a command or expand a variable.
// They run on the creation thread, one script line at a time; no shared state.
#pragma once

#include <string>

#include "core/software.h"

namespace velno {

// work_mode is "USB" (drive creation: the first "boot=cdrom" of every line read,
// in any case, becomes "boot=usb") or "ISO" (image creation: lines unchanged).
// target_root ends with "/".

// Writes the GRUB2 menu file p2 from the syslinux menu p1; an existing p2 is
// left alone. The item gives the category (from its catalogue file) and the
// help text of entries without a help block.
void MenuEuristico(const Software& item, const std::string& p1, const std::string& p2,
                   const std::string& target_root, const std::string& work_mode);

// Writes (always anew) the syslinux menu file p2 from the GRUB2 menu p1; the
// missing folders of p2 are created. The item gives its DirEstrazione for the
// placeholder of titles. site is the address the header names (a creation job
// passes the one of the settings it took at its start); empty: the site
// setting.
void MenuGrub2ToSyslinux(const Software& item, const std::string& p1, const std::string& p2,
                         const std::string& target_root, const std::string& work_mode,
                         const std::string& site = {});

}  // namespace velno
