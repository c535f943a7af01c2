// The install-script interpreter: one script line (a rule's name and its
// parameter text) is rewritten, split into parameters, matched against the 29
// commands and handed to its command with the parameters prepared.
#pragma once

#include <string>
#include <vector>

#include "core/software.h"
#include "creation/job_context.h"

namespace velno {

// The 29 command names in table order (the index is the command's number).
const std::vector<std::string>& ScriptCommandNames();
// The number of the command (ASCII letters compared without case), -1 when none.
int FindScriptCommand(const std::string& name);

// Runs one line on the creation thread. False only when an Extract line failed
// (the FAT32 guard stopped it); every other line, unknown names and lines
// outside the language included, gives true. Errors of the file system and of
// process start are thrown to the caller.
bool RunScriptCommand(CreateJob& job, Software& item, const std::string& name, const std::string& text);

// The two menu commands call the boot menus' converters; tests may put others
// in their place (nullptr: the converters again).
using MenuConverter = void (*)(const Software& item, const std::string& p1, const std::string& p2,
                               const std::string& target_root, const std::string& work_mode);
// The GRUB2-to-syslinux converter also takes the site address its header names
// (the job's MenuSite).
using SyslinuxConverter = void (*)(const Software& item, const std::string& p1, const std::string& p2,
                                   const std::string& target_root, const std::string& work_mode,
                                   const std::string& site);
void SetMenuConverters(MenuConverter euristico, SyslinuxConverter grub2_to_syslinux);

}  // namespace velno
