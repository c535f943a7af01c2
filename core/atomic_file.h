// Replacing a file so that it is never seen half-written: the new content goes
// to a temporary file in the same folder, is flushed to disk and renamed over
// the old file. A symbolic link is written through (the file it names is
// replaced), except in the program folder as root: there the name itself is
// replaced, and nothing is written before the start's check of the program
// folder passed (core/log.h). The old file's permission bits (and, when possible, its owner)
// are kept; a new file gets new_file_mode, or 0666 less the umask when none is
// given. Running as root, a new file in a folder of the person who started
// the program is given to him (GiveToStarter, core/fs_identity.h). File systems without Unix modes (FAT) refuse those changes quietly.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velno {

// Throws std::system_error; the old file then stays as it was and no
// temporary file is left behind.
void ReplaceFileAtomically(const std::string& path, std::string_view content,
                           std::optional<mode_t> new_file_mode = std::nullopt);

// A record of the program's own: content written whole as above, or path
// removed when content is empty (a record with no lines is no record), with
// the program's own identity. False, why telling it, when that fails.
bool WriteOrRemoveRecord(const std::string& path, std::string_view content, mode_t new_file_mode,
                         std::string* why = nullptr);

// Removes the temporary files that writers killed mid-write left in folder
// (".<name>.tmp-<pid>-..."), unless the process that made one still runs.
// They may hold copies of settings, the proxy password among them. Returns
// their number.
int RemoveStaleTemporaries(const std::string& folder);

}  // namespace velno
