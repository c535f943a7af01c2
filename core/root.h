// Root commands and mount points: the sudo password, asked once per run and
// proved before use, and the two questions the drive code asks before it mounts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velno {

// Asks for the sudo password until sudo accepts it ("sudo -S -k -p '' date"
// prints a line) and keeps it in SudoPassword. An empty or cancelled answer
// shows "You need sudo password to access!" and ends the program (exit 0).
// Call it on the GUI thread, only while SudoPassword is empty.
void AskSudoPassword();

// Mount points of the mounted devices (entries of the mount table whose line
// names "/dev/"), in table order.
std::vector<std::string> MountedDevicePoints();
// The first of "/mnt/VELNO", "/mnt/VELNO1", "/mnt/VELNO2" ... that is not a
// mount point of a mounted device.
std::string FreeMountPoint();
// The name the program's mount points are made of ("/mnt/VELNO"); tests point
// it at a folder of their own.
std::string MountPointBase();
void SetMountPointBase(const std::string& base);
// True when a mounted device's mount point equals the path exactly.
bool IsMountPoint(const std::string& path);

// A field of the mount table or of mountinfo with its \ooo escapes decoded
// (blanks, tabs, line ends and backslashes are stored that way).
std::string UnescapeMountField(const std::string& field);

// The mount table read by the two functions above (default /proc/self/mounts);
// tests point it at a file of their own.
void SetMountTablePath(const std::string& path);

// The mount point of every mount this process sees, of any kind (a device, a
// tmpfs, a bind mount of a folder, an overlay), in table order, read from the
// kernel's mountinfo table. Nothing when the table cannot be read.
std::optional<std::vector<std::string>> AllMountPoints();
// The mountinfo table read by AllMountPoints (default /proc/self/mountinfo);
// tests point it at a file of their own.
void SetMountInfoPath(const std::string& path);

}  // namespace velno
