// Whether an image the job reads may be taken. The job reads with its own
// rights, which may be root's; an image that is a symbolic link (say, one that
// another user left in a shared image folder) must not bring onto a drive or
// into an image a file that the link's owner could not read himself.
#pragma once

#include <sys/stat.h>

#include <string>

namespace velno::create {

// "" when resolving path meets no symbolic link (a missing path included: the
// callers tell the user about missing images in their own words), or when it
// ends at a regular file that the owner of every link met on the way may
// read: search on each folder of the resolved path and read on the file, by
// the mode bits for the owner's user and groups (root reads everything).
// Otherwise why not, for example "it is a link to /etc/shadow, which its
// owner nobody may not read". target, when given, gets the resolved file's
// status whenever the path resolves, so that a caller can check that what it
// opened afterwards is that file.
std::string LinkRefusal(const std::string& path, struct stat* target = nullptr);

// Why the image at path may not be copied whole ("" when it may): the link
// rule above, then "it is no regular file" or "it is an empty file". The
// caller has seen that path exists (as a link at least).
std::string ImageRefusal(const std::string& path, struct stat* target = nullptr);

}  // namespace velno::create
