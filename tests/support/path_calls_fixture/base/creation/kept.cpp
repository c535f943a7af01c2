// Callers the fixture's allow-list keeps, and ones that reach no path call.
#include <string>

#include "../core/held_place.h"
#include "../core/helpers.h"

namespace velno {

std::string KeptReader(const std::string& path) { return ReadRegularFile(path); }

// Through the held place and the own log only: listed nowhere.
int ThroughTheHeldPlace(int dir) {
  WriteOwnLog("opening");
  return OpenBelow(dir, "menu.lst") + HeldFolder(dir).Open("menu.lst");
}

// No path at all: a comment that says ::unlink(path) and a text that says
// "fopen" are no calls.
int Plain(int a) { return a * 2 + static_cast<int>(std::string("::open(\"/etc/shadow\")").size()); }

}  // namespace velno
