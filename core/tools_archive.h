// Helper programs taken out of the tools archive VELNO_1 of the program folder.
#pragma once

#include <string>

namespace velno {

// Whether wget can be used: with use_system, whether `which wget` finds the
// system's wget; otherwise whether tools/wget holds the program's own wget,
// taking it out of the tools archive when missing. Tells the user when the
// chosen wget is not available.
bool EnsureWget(bool use_system);

// The wget self-test: EnsureWget, then the chosen wget runs with "-V" (the
// system's one found on the PATH, the own copy started in tools/wget) and
// passes when it answers anything. Logs "Wget not found" or "Wget found".
bool CheckWget(bool use_system);

// Runs the program folder's 7z: "e" archive -y -ssc- -o<target> mask -r
// (matching members land flat in the target folder). Waits; reports nothing.
void ExtractWith7z(const std::string& archive, const std::string& mask, const std::string& target);

}  // namespace velno
