// Program-wide state that several subsystems read. Set on the GUI thread
// (mostly at start-up, or by the command that starts a job) before any
// worker thread that reads it is started.
#pragma once

#include <atomic>
#include <string>

namespace velno {

// The program folder without a trailing "/"; also the process's current folder.
extern std::string ProgramFolder;
// Folder of the images ([Settings] ISO_directory).
extern std::string IsoFolder;
// "USB" or "ISO": the mode of the job being started.
extern std::string WorkMode;
// The proven sudo password; empty until AskSudoPassword has run. Written only
// to sudo's standard input.
extern std::string SudoPassword;
// Key of the enciphered data files, built once at start from the stored constant.
extern std::string DataKey;
// Key with which WriteCipheredFile enciphers.
extern std::string ActiveFileKey;
// Program version text shown in the caption and sent to the update service.
extern std::string VersionText;
// The running program's build number, compared with the banner's build.
extern int ProgramBuild;
// Option "direct extraction" ([USB] directEx).
extern bool DirectExtract;
// Interface language code chosen in the language menu.
extern std::string LanguageCode;

// Joins the program folder and a relative name: ProgramFolder + "/" + rel.
std::string ProgramPath(const std::string& rel);

}  // namespace velno
