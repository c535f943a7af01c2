/*
 * Checks that a path exists through the header's noinline inline IsThere.
 */
#include "header_inline.h"
namespace velno {
bool ByHeaderInline(const char* path) { return IsThere(path); }
}  // namespace velno
