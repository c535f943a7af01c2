/*
 * A second caller of IsThere, so this object emits it too.
 */
#include "header_inline.h"
namespace velno {
bool AlsoByHeaderInline(const char* path) { return !IsThere(path); }
}  // namespace velno
