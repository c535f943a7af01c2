// A throw-away drive for Kestrun's host tests: a temporary folder under the
// host platform, with helpers to lay out installers and read the result.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Kestrun/kes_codec.h"
#include "kes_core.h"
#include "kes_host.h"

namespace kestrun_test {

namespace fs = std::filesystem;

// Sizes the output with `kes_codec_encoded_length` first, then encodes the text directly into that
// buffer.
inline std::string encode(const std::string& text)
{
    std::string out(kes_codec_encoded_length(text.size()), '\0');
    kes_codec_encode(text.data(), text.size(), out.data(), out.size());
    return out;
}

// An entries file: a first line that is no entry, then one encoded line per entry.
inline std::string entries_file(const std::vector<std::string>& entries, const std::string& eol = "\n")
{
    // The program skips this first line, so an entry placed here would never be found.
    std::string out = "VELNO Kestrun entries" + eol;
    for (const auto& e : entries) out += encode(e) + eol;
    return out;
}

// The state file as the program writes it.
inline std::string state_file(const std::string& bcd, const std::string& src, const std::string& efi)
{
    // Always uses `c:\`, with `\boot\` for BCD and `\efi\` for EFI; every line ends in CRLF. Tests
    // compare against this byte for byte.
    return "BCD:c:\\boot\\" + bcd + "\r\nSRC:c:\\" + src + "\r\nEFI:c:\\efi\\" + efi + "\r\n";
}

// The fixed entries and states of A and B; `two_installers()` lays out the folders they name.
const std::string kEntryA = "ID:WinA BCD:BCD_A SRC:ESD_A EFI:MS_A";
const std::string kEntryB = "ID:WinB BCD:BCD_B SRC:ESD_B EFI:MS_B";
const std::string kStateA = state_file("BCD_A", "ESD_A", "MS_A");
const std::string kStateB = state_file("BCD_B", "ESD_B", "MS_B");

// One log line at the host's clock.
inline std::string log_line(const std::string& message)
{
    // Matches the host's default clock. Tests that change `host.now` build their expected line by
    // hand.
    return "2024-01-02T03:04:05\t" + message + "\n";
}

inline std::string log_lines(const std::vector<std::string>& messages)
{
    std::string out;
    for (const auto& m : messages) out += log_line(m);
    return out;
}

// A throw-away drive: a fresh temporary folder that the `kes_host` layer uses as its root, deleted
// in the destructor.
class Drive {
public:
    Drive()
    {
        // `mkdtemp` replaces the X's in place, so the pattern string must be writable and must end
        // in six X's.
        std::string pattern = (fs::temp_directory_path() / "kestrun-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // `efi/boot` is the log folder. Without it every run would behave like the
        // `log_cannot_be_opened` scenario.
        fs::create_directories(root_ / "efi" / "boot");
        fs::create_directories(root_ / "boot");
        // `host` must be set up on `root_` before `kes_host_platform` builds `platform` from it.
        kes_host_init(&host, root_.c_str());
        platform = kes_host_platform(&host);
    }
    ~Drive()
    {
        std::error_code ec;
        // The `error_code` overload keeps the destructor from throwing if removal fails.
        fs::remove_all(root_, ec);
    }
    // Copying is forbidden because two copies would delete the same folder, and `platform` refers
    // to this object's `host`.
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    const fs::path& root() const { return root_; }

    void write(const std::string& rel, const std::string& bytes)
    {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // Binary mode keeps CRLF and other bytes exactly as given, since the state and entries
        // tests compare raw bytes.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }
    // Removes folders with their content, and does nothing if the path is missing.
    void remove(const std::string& rel) { fs::remove_all(root_ / rel); }
    bool exists(const std::string& rel) const { return fs::exists(root_ / rel); }
    bool is_dir(const std::string& rel) const { return fs::is_directory(root_ / rel); }
    std::string read(const std::string& rel) const
    {
        // A missing file reads as an empty string. `holder()` relies on this in its "!= BCD-me"
        // test.
        std::ifstream in(root_ / rel, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in a folder, sorted, folders with a trailing "/".
    std::string listing(const std::string& rel = "") const
    {
        std::vector<std::string> names;
        // Walks recursively, with paths relative to the drive root rather than to `rel`, and
        // joined by spaces.
        for (const auto& e : fs::recursive_directory_iterator(root_ / rel))
            names.push_back(fs::relative(e.path(), root_).string() + (e.is_directory() ? "/" : ""));
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += n + " ";
        return out;
    }

    // Two installers; A holds the standard names and the state file says so.
    void two_installers()
    {
        write("boot/BCD", "BCD-A");
        write("boot/BCD_B", "BCD-B");
        write("sources/marker.txt", "A");
        write("ESD_B/marker.txt", "B");
        write("efi/microsoft/marker.txt", "A");
        write("efi/MS_B/marker.txt", "B");
        write("boot/ZAM_KES_EFI.COM", entries_file({kEntryA, kEntryB}));
        write("boot/KESTRUN.COM", kStateA);
    }

    // Which installer holds the standard names: "A", "B", or "mixed" with the listing.
    std::string holder() const
    {
        // For "A" to be the holder, A's contents must sit at the standard names, B's items must
        // sit under B's own names, and A's own names must no longer hold A's items.
        for (const char* who : {"A", "B"}) {
            const std::string me = who, other = me == "A" ? "B" : "A";
            bool ok = read("boot/BCD") == "BCD-" + me && read("sources/marker.txt") == me &&
                      read("efi/microsoft/marker.txt") == me &&
                      read("boot/BCD_" + other) == "BCD-" + other &&
                      read("ESD_" + other + "/marker.txt") == other &&
                      read("efi/MS_" + other + "/marker.txt") == other &&
                      read("boot/BCD_" + me) != "BCD-" + me && !exists("ESD_" + me + "/marker.txt") &&
                      !exists("efi/MS_" + me + "/marker.txt");
            if (ok) return me;
        }
        // The listing is included to show which names ended up where.
        return "mixed: " + listing();
    }

    int run(const std::vector<std::string>& args)
    {
        // The program name comes first and the array ends in `nullptr`, so `argc` is `args.size()
        // + 1`.
        std::vector<const char*> argv{"kestrun.efi"};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // Resetting both counters makes `commands()` and the `fail_mv_number` count start from
        // this run.
        host.command_count = 0;
        host.mv_count = 0;
        return kes_main(&platform, static_cast<int>(args.size() + 1), argv.data());
    }

    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        // The host stores at most `KES_HOST_COMMANDS` lines, so any beyond that are not returned.
        for (int i = 0; i < host.command_count && i < KES_HOST_COMMANDS; i++) out.emplace_back(host.commands[i]);
        return out;
    }

    std::string log() const { return read("efi/boot/error.log"); }

    kes_host host;
    kes_platform platform;

private:
    fs::path root_;
};

// The shell commands of one rename: `mv` then `cls`.
inline std::vector<std::string> mv(const std::string& from, const std::string& to)
{
    // Every rename appears as these two shell lines, in this order.
    return {"mv " + from + " " + to, "cls"};
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The commands of a full switch from installer `from` to installer `to`.
inline std::vector<std::string> switch_commands(const std::string& from, const std::string& to)
{
    // Three moves free the standard names into `from`'s own names, three bring `to`'s items in,
    // and the last puts the new state file in place.
    return concat({mv("\\boot\\BCD", "\\boot\\BCD_" + from), mv("\\sources", "\\ESD_" + from),
                   mv("\\efi\\microsoft", "\\efi\\MS_" + from), mv("\\boot\\BCD_" + to, "\\boot\\BCD"),
                   mv("\\ESD_" + to, "\\sources"), mv("\\efi\\MS_" + to, "\\efi\\microsoft"),
                   mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")});
}

}  // namespace kestrun_test
