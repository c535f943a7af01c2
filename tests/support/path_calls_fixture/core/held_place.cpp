// The held-place type itself reaches the file system by its own calls.
#include <unistd.h>
void Gone(const char* path) { ::unlink(path); }
