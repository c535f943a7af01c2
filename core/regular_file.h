// Reading the small files the program keeps without ever waiting on them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velno {

// Reads a whole file that the program keeps (settings, lists, numbers): the
// open never waits (a FIFO in its place must not hang the program) and only a
// regular file of at most max_bytes is read. Nothing when it cannot be read;
// err then holds the reason (ENOENT for a missing file, EISDIR for a folder,
// EINVAL for anything else that is no regular file, EFBIG when too large).
std::optional<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, int* err = nullptr);

}  // namespace velno
