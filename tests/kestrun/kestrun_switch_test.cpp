// Kestrun's whole runs on the host platform: the switch between two
// installers and every way a run can end, each with its exact exit status,
// log, state file, shell commands and names on the drive.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "kestrun_test_drive.h"

namespace kestrun_test {
namespace {

// One row of the parameterised run: what to lay out on the drive, the arguments, and everything
// that must hold once `kes_main` returns.
struct Scenario {
    std::string name;
    // Runs after `two_installers()` and after the earlier log line is written, so it changes or
    // removes parts of a drive where A is already active.
    std::function<void(Drive&)> prepare;
    std::vector<std::string> args;
    // 0 covers both a completed switch and the runs that stop without renaming anything (for
    // example `source_folder_missing`); -1 covers every failure.
    int status;
    // Compared byte for byte, so the line that `EndsAsExpected` writes before the run must be gone
    // whenever a log is expected.
    std::optional<std::string> log;     // exact bytes; nullopt: no log file
    std::optional<std::string> state;   // exact bytes of KESTRUN.COM; nullopt: no such file
    std::vector<std::string> commands;  // every shell command line, in order
    // An empty string skips the holder check, for layouts where `Drive::holder()` would report
    // "mixed" even though the program did the right thing.
    std::string holder;                 // "A" or "B": who holds the standard names after
};

// Lets gtest print a failing row by its name instead of dumping the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

// The renames of a switch from `from` to `to` undone, last first (after the
// first `done` renames of the six).
std::vector<std::string> undo(const std::string& from, const std::string& to, int done)
{
    // Entry i reverses rename i+1 of `switch_commands(from, to)`. For example, entry 0 moves
    // `BCD_from` back to `BCD`, and entry 3 moves `BCD` back to `BCD_to`.
    std::vector<std::vector<std::string>> steps = {
        mv("\\boot\\BCD_" + from, "\\boot\\BCD"), mv("\\ESD_" + from, "\\sources"),
        mv("\\efi\\MS_" + from, "\\efi\\microsoft"), mv("\\boot\\BCD", "\\boot\\BCD_" + to),
        mv("\\sources", "\\ESD_" + to), mv("\\efi\\microsoft", "\\efi\\MS_" + to)};
    std::vector<std::string> out;
    // Walks backwards, so with done=3 the result reverses rename 3, then 2, then 1:
    // `\efi\MS_A`→`\efi\microsoft`, `\ESD_A`→`\sources`, `\boot\BCD_A`→`\boot\BCD`, each followed
    // by its `cls`.
    for (int i = done - 1; i >= 0; i--) out.insert(out.end(), steps[i].begin(), steps[i].end());
    return out;
}

// The first `n` renames of a switch from A to B.
std::vector<std::string> first_renames(int n)
{
    // Each rename is two recorded commands (`mv` then `cls`), so n renames take the first 2n
    // entries.
    auto all = switch_commands("A", "B");
    return std::vector<std::string>(all.begin(), all.begin() + 2 * n);
}

std::vector<Scenario> scenarios()
{
    // Used for rows whose only difference from the stock drive is the arguments or a host failure.
    auto none = [](Drive&) {};
    // Rows written out by hand; the loops below append generated rows for malformed names.
    std::vector<Scenario> rows = {
        {"switch_to_b", none, {"WinB"}, 0, "", kStateB, switch_commands("A", "B"), "B"},
        {"already_active", none, {"WinA"}, 0, "", kStateA, {}, "A"},
        {"log_cannot_be_opened", [](Drive& d) { d.remove("efi/boot"); }, {"WinB"}, -1, std::nullopt,
         kStateA, {}, "A"},
        {"no_argument", none, {}, -1, log_lines({"Parametri non corretti."}), kStateA, {}, "A"},
        {"two_arguments", none, {"WinB", "WinA"}, -1, log_lines({"Parametri non corretti."}), kStateA, {},
         "A"},
        {"unknown_id", none, {"WinC"}, -1, log_lines({"ID not found."}), kStateA, {}, "A"},
        {"id_differs_in_case", none, {"winb"}, -1, log_lines({"ID not found."}), kStateA, {}, "A"},
        {"no_entries_file", [](Drive& d) { d.remove("boot/ZAM_KES_EFI.COM"); }, {"WinB"}, -1,
         log_lines({"ID not found."}), kStateA, {}, "A"},
        {"no_state_file", [](Drive& d) { d.remove("boot/KESTRUN.COM"); }, {"WinB"}, -1,
         log_lines({"open()", "Failed to read KESTRUN.COM"}), std::nullopt, {}, "A"},
        {"empty_state_file", [](Drive& d) { d.write("boot/KESTRUN.COM", ""); }, {"WinB"}, -1,
         log_lines({"KESTRUN.COM corrotto", "Failed to read KESTRUN.COM"}), "", {}, "A"},
        {"state_file_with_other_key", [](Drive& d) { d.write("boot/KESTRUN.COM", kStateA + "XYZ:c:\\x\r\n"); },
         {"WinB"}, -1, log_lines({"KESTRUN.COM corrotto", "Failed to read KESTRUN.COM"}),
         kStateA + "XYZ:c:\\x\r\n", {}, "A"},
        {"source_folder_missing", [](Drive& d) { d.remove("ESD_B"); }, {"WinB"}, 0, log_lines({"stat()"}),
         kStateA, {}, ""},
        {"source_path_is_a_file",
         [](Drive& d) {
             // The folder is removed first so that `write` can put a plain file at the same path.
             d.remove("ESD_B");
             d.write("ESD_B", "a file");
         },
         {"WinB"}, 0, "", kStateA, {}, ""},
        // A `mv` that fails: logged, the renames done so far undone, state kept.
        {"mv_fails_and_is_rolled_back", [](Drive& d) { d.host.fail_mv_number = 4; }, {"WinB"}, -1,
         log_lines({"mv \\boot\\BCD_B \\boot\\BCD: failed with status 0x7", "Rinominazione non riuscita"}),
         kStateA, concat({first_renames(3), mv("\\boot\\BCD_B", "\\boot\\BCD"), undo("A", "B", 3)}), "A"},
        {"first_mv_fails", [](Drive& d) { d.host.fail_mv_number = 1; }, {"WinB"}, -1,
         log_lines({"mv \\boot\\BCD \\boot\\BCD_A: failed with status 0x7", "Rinominazione non riuscita"}),
         kStateA, mv("\\boot\\BCD", "\\boot\\BCD_A"), "A"},
        // The state file cannot be written: the six renames are undone.
        {"state_file_cannot_be_created", [](Drive& d) { strcpy(d.host.fail_create, "/boot/KESTRUN.NEW"); },
         {"WinB"}, -1, log_lines({"Rinominazione non riuscita"}), kStateA,
         concat({first_renames(6), undo("A", "B", 6)}), "A"},
        {"state_file_cannot_be_written", [](Drive& d) { d.host.fail_created_writes = 1; }, {"WinB"}, -1,
         log_lines({"Rinominazione non riuscita"}), kStateA, concat({first_renames(6), undo("A", "B", 6)}),
         "A"},
        {"old_state_file_cannot_be_removed", [](Drive& d) { strcpy(d.host.fail_remove, "\\BOOT\\kestrun.com"); },
         {"WinB"}, -1, log_lines({"Rinominazione non riuscita"}), kStateA,
         concat({first_renames(6), undo("A", "B", 6)}), "A"},
        // Something already stands at a rename's target: the shell would move
        // into the folder or stop at "Overwrite?"; no such command is run.
        {"target_file_exists", [](Drive& d) { d.write("boot/BCD_A", "stray"); }, {"WinB"}, -1,
         log_lines({"Target exists, not renamed: \\boot\\BCD_A", "Rinominazione non riuscita"}), kStateA, {},
         "A"},
        {"target_folder_exists", [](Drive& d) { d.mkdir("ESD_A"); }, {"WinB"}, -1,
         log_lines({"Target exists, not renamed: \\ESD_A", "Rinominazione non riuscita"}), kStateA,
         concat({first_renames(1), undo("A", "B", 1)}), "A"},
        {"target_differs_only_in_case", [](Drive& d) { d.mkdir("efi/ms_a"); }, {"WinB"}, -1,
         log_lines({"Target exists, not renamed: \\efi\\MS_A", "Rinominazione non riuscita"}), kStateA,
         concat({first_renames(2), undo("A", "B", 2)}), "A"},
        // FAT names do not depend on case.
        {"names_in_other_case",
         [](Drive& d) {
             // The stored name differs from the folder on disk only in case. The expected `mv`
             // commands and state file keep the entry's spelling, so the program does not
             // normalise the name.
             d.write("boot/ZAM_KES_EFI.COM",
                     entries_file({kEntryA, "ID:WinB BCD:bcd_b SRC:esd_b EFI:ms_b"}));
         },
         {"WinB"}, 0, "", state_file("bcd_b", "esd_b", "ms_b"),
         concat({first_renames(3), mv("\\boot\\bcd_b", "\\boot\\BCD"), mv("\\esd_b", "\\sources"),
                 mv("\\efi\\ms_b", "\\efi\\microsoft"), mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")}),
         "B"},
        // The main program's reset: the state names no installer, no item
        // holds a standard name; nothing to give back.
        {"state_after_reset",
         [](Drive& d) {
             // A's three items are moved under their own names, so no standard name is taken and A
             // would not be the holder.
             d.remove("boot/BCD");
             d.write("boot/BCD_A", "BCD-A");
             d.remove("sources");
             d.write("ESD_A/marker.txt", "A");
             d.remove("efi/microsoft");
             d.write("efi/MS_A/marker.txt", "A");
             // This state has no BCD/SRC/EFI lines. The expected commands therefore skip renames
             // 1–3 and start directly with B's three.
             d.write("boot/KESTRUN.COM", "kestrun file configuration\r\n");
         },
         {"WinB"}, 0, "", kStateB,
         concat({mv("\\boot\\BCD_B", "\\boot\\BCD"), mv("\\ESD_B", "\\sources"),
                 mv("\\efi\\MS_B", "\\efi\\microsoft"), mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")}),
         "B"},
        {"reset_state_but_standard_names_held",
         [](Drive& d) { d.write("boot/KESTRUN.COM", "kestrun file configuration\r\n"); }, {"WinB"}, -1,
         log_lines({"KESTRUN.COM names no own name for \\boot\\BCD", "Rinominazione non riuscita"}),
         "kestrun file configuration\r\n", {}, "A"},
        // An installer without a UEFI boot folder ("NotFound" from the creation step).
        {"holder_without_efi_folder",
         [](Drive& d) {
             // Without `efi/microsoft`, rename 3 is only logged and skipped, so the commands hold
             // renames 1, 2 and then 4–6.
             d.remove("efi/microsoft");
             // Written here without its usual folder prefix, and the expected log shows the run
             // still reaching the skip and going on.
             d.write("boot/KESTRUN.COM", "BCD:c:\\boot\\BCD_A\r\nSRC:c:\\ESD_A\r\nEFI:NotFound\r\n");
         },
         {"WinB"}, 0, log_lines({"Not found, not renamed: \\efi\\microsoft"}), kStateB,
         concat({first_renames(2), mv("\\boot\\BCD_B", "\\boot\\BCD"), mv("\\ESD_B", "\\sources"),
                 mv("\\efi\\MS_B", "\\efi\\microsoft"), mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")}),
         ""},
        {"chosen_without_efi_value",
         [](Drive& d) {
             // B's entry lacks an EFI key. The expected state has an empty name after the prefix,
             // and the commands stop after rename 5, so `\efi\microsoft` stays free.
             d.write("boot/ZAM_KES_EFI.COM", entries_file({kEntryA, "ID:WinB BCD:BCD_B SRC:ESD_B"}));
         },
         {"WinB"}, 0, "", state_file("BCD_B", "ESD_B", ""),
         concat({first_renames(5), mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")}), ""},
        {"chosen_efi_folder_missing", [](Drive& d) { d.remove("efi/MS_B"); }, {"WinB"}, 0,
         log_lines({"Not found, not renamed: \\efi\\MS_B"}), kStateB,
         concat({first_renames(5), mv("\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM")}), ""},
        // The state file left by a run that stopped between its two last steps.
        {"state_read_from_new_file",
         [](Drive& d) {
             // Only KESTRUN.NEW holds A's state here. The run must read it, log that it did, and
             // still end with no KESTRUN.NEW left behind.
             d.remove("boot/KESTRUN.COM");
             d.write("boot/KESTRUN.NEW", kStateA);
         },
         {"WinB"}, 0, log_lines({"KESTRUN.COM missing, state read from KESTRUN.NEW"}), kStateB,
         switch_commands("A", "B"), "B"},
    };

    // Names that must never reach a path or a command line.
    struct Hostile {
        // `key` selects which of BCD/SRC/EFI gets `value`; `message` is the exact log line the
        // program must write.
        std::string key, value, message;
    };
    // The tab and the non-ASCII bytes show up as "?" in the expected messages. The last four rows
    // place a name one character over each limit, plus one far over.
    const std::vector<Hostile> hostile = {
        {"SRC", "..\\sources", "Invalid SRC name in ZAM_KES_EFI.COM: ..\\sources"},
        {"BCD", "x>y", "Invalid BCD name in ZAM_KES_EFI.COM: x>y"},
        {"BCD", ">a", "Invalid BCD name in ZAM_KES_EFI.COM: >a"},
        {"EFI", "..", "Invalid EFI name in ZAM_KES_EFI.COM: .."},
        {"SRC", "...", "Invalid SRC name in ZAM_KES_EFI.COM: ..."},
        {"SRC", "ESD_B.", "Invalid SRC name in ZAM_KES_EFI.COM: ESD_B."},
        {"SRC", "%path%", "Invalid SRC name in ZAM_KES_EFI.COM: %path%"},
        {"SRC", "ESD_*", "Invalid SRC name in ZAM_KES_EFI.COM: ESD_*"},
        {"SRC", "a?b", "Invalid SRC name in ZAM_KES_EFI.COM: a?b"},
        {"SRC", "a^b", "Invalid SRC name in ZAM_KES_EFI.COM: a^b"},
        {"SRC", "a|b", "Invalid SRC name in ZAM_KES_EFI.COM: a|b"},
        {"SRC", "a#b", "Invalid SRC name in ZAM_KES_EFI.COM: a#b"},
        {"SRC", "a\"b", "Invalid SRC name in ZAM_KES_EFI.COM: a\"b"},
        {"EFI", "a/b", "Invalid EFI name in ZAM_KES_EFI.COM: a/b"},
        {"EFI", "fs1:x", "Invalid EFI name in ZAM_KES_EFI.COM: fs1:x"},
        {"EFI", "a\tb", "Invalid EFI name in ZAM_KES_EFI.COM: a?b"},
        {"EFI", "\xc3\xa9t\xc3\xa9", "Invalid EFI name in ZAM_KES_EFI.COM: ??t??"},
        {"BCD", std::string(94, 'b'), "BCD name in ZAM_KES_EFI.COM longer than 93 characters"},
        {"SRC", std::string(99, 's'), "SRC name in ZAM_KES_EFI.COM longer than 98 characters"},
        {"EFI", std::string(95, 'e'), "EFI name in ZAM_KES_EFI.COM longer than 94 characters"},
        {"SRC", std::string(200, 's'), "SRC name in ZAM_KES_EFI.COM longer than 98 characters"},
    };
    // Produces rows `hostile_entry_name_0` through `hostile_entry_name_20`. Each one must fail
    // with -1, run no command and leave A's state file alone.
    for (size_t i = 0; i < hostile.size(); i++) {
        // The other two keys get harmless names, so only one value is bad. With i=0 the entry
        // reads "ID:Evil BCD:X_BCD SRC:..\sources EFI:X_EFI".
        std::string entry = "ID:Evil";
        for (const char* key : {"BCD", "SRC", "EFI"})
            entry += std::string(" ") + key + ":" + (hostile[i].key == key ? hostile[i].value : std::string("X_") + key);
        rows.push_back({"hostile_entry_name_" + std::to_string(i),
                        [entry](Drive& d) { d.write("boot/ZAM_KES_EFI.COM", entries_file({kEntryA, kEntryB, entry})); },
                        {"Evil"}, -1, log_lines({hostile[i].message}),
                        kStateA, {}, "A"});
    }
    // State values carry their drive and folder prefix, but the messages quote only the final
    // name. For example, "c:\a>b" is reported as "a>b", and 98 'b's after "c:\boot\" exceed 97.
    const std::vector<Hostile> hostile_state = {
        {"SRC", "c:\\a>b", "Invalid SRC name in KESTRUN.COM: a>b"},
        {"BCD", "c:\\boot\\%x%", "Invalid BCD name in KESTRUN.COM: %x%"},
        {"EFI", "..", "Invalid EFI name in KESTRUN.COM: .."},
        {"BCD", "c:\\boot\\" + std::string(98, 'b'), "BCD name in KESTRUN.COM longer than 97 characters"},
        {"SRC", "c:\\" + std::string(100, 's'), "SRC name in KESTRUN.COM longer than 99 characters"},
        {"EFI", "c:\\efi\\" + std::string(150, 'e'), "EFI name in KESTRUN.COM longer than 99 characters"},
    };
    // Produces `hostile_state_name_0` through `hostile_state_name_5`. The expected state equals
    // the bad file itself, so a failed run must leave it untouched.
    for (size_t i = 0; i < hostile_state.size(); i++) {
        std::string state;
        for (const char* key : {"BCD", "SRC", "EFI"}) {
            // Keys that are not under test keep A's normal values, so the bad one is the only
            // fault in the file.
            std::string value = hostile_state[i].key == key ? hostile_state[i].value
                                : std::string(key) == "BCD" ? "c:\\boot\\BCD_A"
                                : std::string(key) == "SRC" ? "c:\\ESD_A"
                                                            : "c:\\efi\\MS_A";
            state += std::string(key) + ":" + value + "\r\n";
        }
        rows.push_back({"hostile_state_name_" + std::to_string(i),
                        [state](Drive& d) { d.write("boot/KESTRUN.COM", state); }, {"WinB"}, -1,
                        log_lines({hostile_state[i].message}), state, {}, "A"});
    }
    return rows;
}

// The fixture adds nothing; it only ties `Scenario` to `TEST_P`.
class KestrunRun : public ::testing::TestWithParam<Scenario> {};

TEST_P(KestrunRun, EndsAsExpected)
{
    const Scenario& s = GetParam();
    Drive d;
    // Every row starts from A as holder with a valid entries file and state.
    d.two_installers();
    // An earlier log line. The exact log comparisons below prove that each run starts the log
    // afresh.
    d.write("efi/boot/error.log", "a line of an earlier run\n");
    s.prepare(d);

    // `run()` resets the host's command and `mv` counters, so `commands()` below covers this run
    // only.
    EXPECT_EQ(d.run(s.args), s.status);

    if (s.log) {
        EXPECT_EQ(d.log(), *s.log);
    } else {
        // Covers rows whose log folder is gone: no log may appear, and the earlier one went with
        // the folder.
        EXPECT_FALSE(d.exists("efi/boot/error.log"));
    }
    if (s.state) {
        // ASSERT stops the row here, because reading a missing file would compare an empty string
        // and hide the real cause.
        ASSERT_TRUE(d.exists("boot/KESTRUN.COM"));
        EXPECT_EQ(d.read("boot/KESTRUN.COM"), *s.state);
    } else {
        EXPECT_FALSE(d.exists("boot/KESTRUN.COM"));
    }
    // No row may leave KESTRUN.NEW behind. On failure the boot folder listing is printed to show
    // what remains.
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW")) << d.listing("boot");
    EXPECT_EQ(d.commands(), s.commands);
    // A non-zero count would mean some command stopped at a shell prompt.
    EXPECT_EQ(d.host.prompts, 0);
    if (!s.holder.empty()) {
        EXPECT_EQ(d.holder(), s.holder);
    }
}

// The generator names each case after `Scenario::name`. gtest needs these names to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kestrun, KestrunRun, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Three runs on one drive, each starting where the last left off.
TEST(KestrunSwitch, BackAndForth)
{
    Drive d;
    d.two_installers();

    // A→B produces exactly the seven renames and an empty log.
    EXPECT_EQ(d.run({"WinB"}), 0);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateB);
    EXPECT_EQ(d.log(), "");
    EXPECT_EQ(d.commands(), switch_commands("A", "B"));
    EXPECT_EQ(d.holder(), "B");

    // The reverse switch uses the same seven-step pattern with the roles swapped.
    EXPECT_EQ(d.run({"WinA"}), 0);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateA);
    EXPECT_EQ(d.log(), "");
    EXPECT_EQ(d.commands(), switch_commands("B", "A"));
    EXPECT_EQ(d.holder(), "A");

    // Asking for the active installer renames nothing and writes no KESTRUN.NEW.
    EXPECT_EQ(d.run({"WinA"}), 0);  // already active: nothing runs
    EXPECT_TRUE(d.commands().empty());
    EXPECT_EQ(d.holder(), "A");
    EXPECT_EQ(d.host.prompts, 0);
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW"));
}

// A third installer C is listed in an entries file with CRLF line ends.
TEST(KestrunSwitch, ThreeInstallers)
{
    Drive d;
    d.two_installers();
    d.write("boot/BCD_C", "BCD-C");
    d.write("ESD_C/marker.txt", "C");
    d.write("efi/MS_C/marker.txt", "C");
    // `"\r\n"` makes every line, including the first non-entry line, end in CRLF.
    d.write("boot/ZAM_KES_EFI.COM",
            entries_file({kEntryA, kEntryB, "ID:WinC BCD:BCD_C SRC:ESD_C EFI:MS_C"}, "\r\n"));
    EXPECT_EQ(d.run({"WinC"}), 0);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), state_file("BCD_C", "ESD_C", "MS_C"));
    EXPECT_EQ(d.read("sources/marker.txt"), "C");
    // From C to B: A's items must stay untouched under their own names, because only the holder's
    // and the chosen installer's items move.
    EXPECT_EQ(d.run({"WinB"}), 0);
    EXPECT_EQ(d.read("ESD_C/marker.txt"), "C");
    EXPECT_EQ(d.read("ESD_A/marker.txt"), "A");
    EXPECT_EQ(d.read("sources/marker.txt"), "B");
    EXPECT_EQ(d.read("boot/BCD"), "BCD-B");
    EXPECT_EQ(d.read("efi/microsoft/marker.txt"), "B");
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateB);
}

// The new state is complete in KESTRUN.NEW before the old file goes; when the
// last rename fails, the next run reads the new state from there.
TEST(KestrunSwitch, StateNeverLost)
{
    Drive d;
    d.two_installers();
    // The seventh `mv` is KESTRUN.NEW→KESTRUN.COM. The six renames before it have succeeded and
    // are not undone, so B holds the names.
    d.host.fail_mv_number = 7;
    EXPECT_EQ(d.run({"WinB"}), -1);
    EXPECT_EQ(d.log(), log_lines({"mv \\boot\\KESTRUN.NEW \\boot\\KESTRUN.COM: failed with status 0x7",
                                  "Rinominazione non riuscita"}));
    EXPECT_EQ(d.holder(), "B");
    // The old KESTRUN.COM was already removed before the failing move, so only KESTRUN.NEW still
    // records the state.
    EXPECT_FALSE(d.exists("boot/KESTRUN.COM"));
    EXPECT_EQ(d.read("boot/KESTRUN.NEW"), kStateB);

    // With failures off, the next run must take its state from KESTRUN.NEW and finish normally.
    d.host.fail_mv_number = 0;
    EXPECT_EQ(d.run({"WinA"}), 0);
    EXPECT_EQ(d.log(), log_lines({"KESTRUN.COM missing, state read from KESTRUN.NEW"}));
    EXPECT_EQ(d.commands(), switch_commands("B", "A"));
    EXPECT_EQ(d.holder(), "A");
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateA);
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW"));
}

TEST(KestrunSwitch, LeftoverNewFileIsReplaced)
{
    Drive d;
    d.two_installers();
    // A stray KESTRUN.NEW from an earlier run. The program must overwrite it with the full new
    // state rather than read it or fail.
    d.write("boot/KESTRUN.NEW", "half a state");
    EXPECT_EQ(d.run({"WinB"}), 0);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateB);
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW"));
}

// Each name at its longest (an entry's text holds at most 255 characters,
// so one long name per installer).
TEST(KestrunSwitch, LongestNamesWork)
{
    // Each length is the largest each name check accepts (93, 98, 94). All three together would be
    // 285 characters, over the 255 allowed.
    const std::string bcd(93, 'b'), src(98, 's'), efi(94, 'e');
    // Each installer has one long name, and the other two names are short.
    const std::vector<std::vector<std::string>> installers = {
        {bcd, "L_SRC", "L_EFI"}, {"L_BCD", src, "L_EFI"}, {"L_BCD", "L_SRC", efi}};
    for (const auto& names : installers) {
        Drive d;
        d.two_installers();
        d.write("boot/" + names[0], "BCD-L");
        d.write(names[1] + "/marker.txt", "L");
        d.write("efi/" + names[2] + "/marker.txt", "L");
        d.write("boot/ZAM_KES_EFI.COM",
                entries_file({kEntryA, "ID:WinL BCD:" + names[0] + " SRC:" + names[1] + " EFI:" + names[2]}));
        EXPECT_EQ(d.run({"WinL"}), 0);
        EXPECT_EQ(d.log(), "");
        EXPECT_EQ(d.read("boot/KESTRUN.COM"), state_file(names[0], names[1], names[2]));
        EXPECT_EQ(d.read("sources/marker.txt"), "L");
        EXPECT_EQ(d.read("boot/BCD"), "BCD-L");
        EXPECT_EQ(d.read("efi/microsoft/marker.txt"), "L");
        // Switching back proves that the long names also work as rename targets and that L's items
        // return under them.
        EXPECT_EQ(d.run({"WinA"}), 0);
        EXPECT_EQ(d.log(), "");
        EXPECT_EQ(d.read(names[1] + "/marker.txt"), "L");
        EXPECT_EQ(d.read("boot/" + names[0]), "BCD-L");
        EXPECT_EQ(d.read("efi/" + names[2] + "/marker.txt"), "L");
        EXPECT_EQ(d.holder(), "A");
    }
}

// The previous log goes first, so the log holds the latest run only.
TEST(KestrunLog, HoldsTheLatestRunOnly)
{
    Drive d;
    d.two_installers();
    d.write("efi/boot/error.log", "old\n");
    // No argument fails early, yet the log holds only this run's line, not the "old" line.
    EXPECT_EQ(d.run({}), -1);
    EXPECT_EQ(d.log(), "2024-01-02T03:04:05\tParametri non corretti.\n");
}

TEST(KestrunLog, EmptyFolderOfTheLogsNameIsRemoved)
{
    Drive d;
    d.two_installers();
    // An empty folder sits where the log file goes. It must be removed so that the log can be
    // created.
    d.mkdir("efi/boot/error.log");
    EXPECT_EQ(d.run({"Nope"}), -1);
    EXPECT_EQ(d.log(), log_line("ID not found."));
}

TEST(KestrunLog, FolderWithContentBlocksTheLog)
{
    Drive d;
    d.two_installers();
    // A folder with content cannot be removed, so no log opens and the run stops before renaming
    // anything.
    d.write("efi/boot/error.log/x", "x");
    EXPECT_EQ(d.run({"WinB"}), -1);
    EXPECT_TRUE(d.commands().empty());
    EXPECT_EQ(d.holder(), "A");
}

TEST(KestrunLog, TimeStampFormat)
{
    Drive d;
    d.two_installers();
    // The clock is set so that a single-digit second shows as "08": every field is zero-padded.
    d.host.now = kes_time{2031, 12, 31, 23, 59, 8};
    // Three arguments are rejected like zero arguments.
    EXPECT_EQ(d.run({"WinB", "x", "y"}), -1);
    EXPECT_EQ(d.log(), "2031-12-31T23:59:08\tParametri non corretti.\n");
}

TEST(KestrunLog, LongMessagesAreCutToTheLineBuffer)
{
    Drive d;
    d.two_installers();
    kes_state st;
    // Calls `kes_log` directly on a hand-built state, without `kes_main`, to test truncation in
    // isolation.
    kes_state_init(&st, &d.platform);
    // `kes_log` writes through `log_handle`, so the log must be opened before it is called.
    st.log_handle = d.platform.open_append(d.platform.ctx, KES_LOG_PATH);
    ASSERT_GE(st.log_handle, 0);
    kes_log(&st, std::string(700, 'm').c_str());
    d.platform.close(d.platform.ctx, st.log_handle);
    std::string log = d.log();
    // 20 bytes of timestamp and tab, plus 490 bytes of the 700-byte message, plus the newline make
    // 511.
    EXPECT_EQ(log.size(), 511u);
    EXPECT_EQ(log.substr(0, 20), "2024-01-02T03:04:05\t");
    EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace kestrun_test
