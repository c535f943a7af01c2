// Reading and writing the enciphered XML stores of CFG/ (and saved lists
// anywhere): catalogue files, list files, the image store.
//
// A user file (the saved selection CFG/charger.xml, CFG/iso_loaded.xml, the
// download queue, a saved list, CFG/ZAM_EXT.xml, CFG/ZAM_SOF_my.xml) that
// exists but is empty, truncated, or does not decipher never stops the
// program: ReadUserDocument moves it aside to
//   <file>.damaged-<yyyymmdd-hhnnss>     (then "-2", "-3", ... when taken)
// writes "User file <file> damaged (<reason>), moved to <aside>" to the daily
// log, tells the user in one message box, and reports the file as missing to
// its caller, which then goes on as it does without the file. A file outside
// CFG/ (a list the user picked to load) is never renamed: the user is told it
// is not a list saved by the program, and it counts as missing.
//
// Every store is written whole and atomically (WriteCipheredFileWithKey with
// the data key: a temporary file renamed over the old one).
#pragma once

#include <pugixml.hpp>

#include <string>

namespace velno {

enum class StoreRead {
  Missing,  // no such file (or a damaged one that was just moved aside)
  Loaded,   // `doc` holds the file's document
};

// How the lines are deciphered: with the data key after a probe of the first
// line (ReadCipheredFile, which logs the lines it cannot decipher), or with the
// data key directly (ReadCipheredFileWithKey).
enum class KeyChoice { Probe, DataKey };

// Reads and parses a user file; a damaged one is moved aside (see above).
StoreRead ReadUserDocument(const std::string& path, pugi::xml_document& doc, KeyChoice keys);

// Moves a damaged file aside, logs it and tells the user; returns the new
// path ("" when the move failed: the file stays, which is logged as well).
std::string MoveDamagedFileAside(const std::string& path, const std::string& reason);

// Serialises the document and stores it enciphered with the data key,
// atomically; creates the file's folder when only that one is missing.
void WriteStore(const std::string& path, const pugi::xml_document& doc);

// A store at a place the user chose in a save dialog (a saved selection or
// download list), whose folder another account may be able to change: the
// folder is walked once by the link rule for a folder written into and held;
// the enciphered content goes into a new file made in it, is flushed and
// renamed over the name through the held folder, so a link or another file
// lying at the name is replaced, never written through. An existing plain
// file's permission bits are kept. Throws std::system_error whose text names
// the path and why (a refused or missing folder, a failed write); nothing is
// then left behind.
void WriteChosenStore(const std::string& path, const pugi::xml_document& doc);
// The document of the list at a place the user chose, read only through its
// folder held as above, the name opened with no link followed: a missing
// folder or name, a link, or anything but a regular file at the name counts
// as no list (Missing; a link is logged). A file that does not decipher or
// parse is left as it is and the user is told it is not a saved list
// (Missing as well).
StoreRead ReadChosenDocument(const std::string& path, pugi::xml_document& doc);
// ProgramFolder + "/CFG/" + name.
std::string CfgPath(const std::string& name);

}  // namespace velno
