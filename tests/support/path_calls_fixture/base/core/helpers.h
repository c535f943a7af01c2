#pragma once
#include <string>

namespace velno {
// A by-path helper: its callers hand it the path.
std::string ReadRegularFile(const std::string& path);
// Names its place itself (the program's own log).
void WriteOwnLog(const char* text);
int OpenBelow(int dir, const char* rel);
}  // namespace velno
