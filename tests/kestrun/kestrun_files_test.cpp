// Kestrun's companion files one by one: the entries file's codec and
// reader, the state file's reader and writer, and the name check.
#include <gtest/gtest.h>

#include <optional>

#include "kestrun_test_drive.h"

namespace kestrun_test {
namespace {

// ---- the substitution ------------------------------------------------------

TEST(KestrunCodec, EveryByteValueRoundTrips)
{
    // Each byte XOR 0x5A is its stored character, and the reverse function undoes this for all 256
    // values.
    for (unsigned v = 0; v < 256; v++) {
        char c = kes_codec_char_of_byte(v);
        EXPECT_EQ(static_cast<unsigned char>(c), (v ^ 0x5Au)) << v;
        EXPECT_EQ(kes_codec_byte_of_char(c), v);
    }
    std::string all;
    for (int v = 0; v < 256; v++) all.push_back(static_cast<char>(v));
    std::string stored = encode(all);
    // Every byte becomes two hex characters, so 256 bytes take 512.
    ASSERT_EQ(stored.size(), 512u);
    std::string back(256, '\0');
    // Decoding returns the number of bytes written, here all 256.
    EXPECT_EQ(kes_codec_decode(stored.data(), stored.size(), back.data(), back.size()), 256u);
    EXPECT_EQ(back, all);
}

TEST(KestrunCodec, KnownText)
{
    // 'I' 0x49 ^ 0x5A = 0x13, 'D' 0x44 ^ 0x5A = 0x1E, ':' 0x3A ^ 0x5A = 0x60.
    EXPECT_EQ(encode("ID:"), "131E60");
    // A blank is 0x20, and 0x20 ^ 0x5A gives 0x7A.
    EXPECT_EQ(encode(" "), "7A");
    EXPECT_EQ(encode(""), "");
}

TEST(KestrunCodec, PairValue)
{
    // A pair is read as a hex number in either case; a leading blank or sign is accepted, reading
    // stops at the first non-digit, and -1 means no digit at all.
    EXPECT_EQ(kes_codec_pair_value('1', '3'), 0x13);
    EXPECT_EQ(kes_codec_pair_value('f', 'F'), 0xFF);
    EXPECT_EQ(kes_codec_pair_value('a', 'b'), 0xAB);
    EXPECT_EQ(kes_codec_pair_value(' ', 'F'), 15);   // leading blank
    EXPECT_EQ(kes_codec_pair_value('+', 'f'), 15);   // sign
    EXPECT_EQ(kes_codec_pair_value('-', 'F'), -15);
    EXPECT_EQ(kes_codec_pair_value('7', 'x'), 7);    // stops at a non-digit
    EXPECT_EQ(kes_codec_pair_value('0', 'x'), 0);
    EXPECT_EQ(kes_codec_pair_value('z', 'z'), -1);   // no digit
    EXPECT_EQ(kes_codec_pair_value(' ', ' '), -1);
    EXPECT_EQ(kes_codec_pair_value('-', ' '), -1);
    EXPECT_EQ(kes_codec_pair_value('g', '1'), -1);
}

TEST(KestrunCodec, DecodeLine)
{
    char out[16];
    // Lower case, and an odd last character ignored.
    std::string stored = "131e60" "7";
    // Six characters make three bytes; the seventh has no partner and adds nothing.
    EXPECT_EQ(kes_codec_decode(stored.data(), stored.size(), out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), "ID:");
    // A pair without digits, or out of range, decodes to the marker.
    stored = "zz-1 F";
    // zz has no digit and -1 is negative, so both become the marker, while ' F' reads as 15 and
    // goes through the same substitution as any byte.
    EXPECT_EQ(kes_codec_decode(stored.data(), stored.size(), out, sizeof out), 3u);
    const std::string expected{KES_CODEC_BAD_PAIR_CHAR, KES_CODEC_BAD_PAIR_CHAR, kes_codec_char_of_byte(15)};
    EXPECT_EQ(std::string(out, 3), expected);
    // Never more than the capacity.
    stored = encode("ABCDEFGH");
    // With room for 4 bytes only the first four of eight are written, and the count says 4.
    EXPECT_EQ(kes_codec_decode(stored.data(), stored.size(), out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "ABCD");
}

TEST(KestrunCodec, EncodeNeedsRoom)
{
    char out[4] = {'.', '.', '.', '.'};
    // Three bytes need six characters; with four the call writes nothing, leaves the buffer as it
    // was and returns 0, while two bytes fit exactly.
    EXPECT_EQ(kes_codec_encode("abc", 3, out, sizeof out), 0u);
    EXPECT_EQ(std::string(out, 4), "....");
    EXPECT_EQ(kes_codec_encode("ab", 2, out, sizeof out), 4u);
    EXPECT_EQ(std::string(out, 4), encode("ab"));
}

// ---- the entries file ----------------------------------------------------

class EntriesFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state is bound to the fake drive's platform and its log opened for appending, so
        // messages land in d.log(); TearDown closes that handle.
        kes_state_init(&st, &d.platform);
        st.log_handle = d.platform.open_append(d.platform.ctx, KES_LOG_PATH);
    }
    void TearDown() override { d.platform.close(d.platform.ctx, st.log_handle); }
    // Stores the text as the entries file and returns the lookup result, 1 when the id's line is
    // found and -1 otherwise.
    int find(const std::string& file, const std::string& id)
    {
        d.write("boot/ZAM_KES_EFI.COM", file);
        return kes_find_entry(&st, id.c_str());
    }
    std::string names() const
    {
        // Joins the three names as BCD|SRC|EFI; an empty part means the line set none.
        return std::string(st.bcd_name.text) + "|" + st.src_name.text + "|" + st.efi_name.text;
    }
    Drive d;
    kes_state st;
};

// A fresh drive and reader state for each case of a table.
struct Reader {
    // Gives each table row its own drive and state, so no row sees another row's file or names.
    Reader()
    {
        kes_state_init(&st, &d.platform);
        st.log_handle = d.platform.open_append(d.platform.ctx, KES_LOG_PATH);
    }
    ~Reader() { d.platform.close(d.platform.ctx, st.log_handle); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Drive d;
    kes_state st;
};

TEST_F(EntriesFile, FoundEntryGivesItsNames)
{
    struct Case {
        const char* what;
        std::string file;
        const char* id;
        const char* names;  // BCD|SRC|EFI as taken from the line
    };
    // Only tokens after the matching ID count; a later token overwrites an earlier one unless its
    // value is one character long, and other ID tokens, unknown keys and lower-case keys are
    // skipped.
    const Case cases[] = {
        {"an entry after another", entries_file({kEntryA, kEntryB}), "WinB", "BCD_B|ESD_B|MS_B"},
        {"CR LF line ends", entries_file({kEntryA, kEntryB}, "\r\n"), "WinB", "BCD_B|ESD_B|MS_B"},
        {"the first matching line wins", entries_file({kEntryA, "ID:WinA BCD:second SRC:second EFI:second"}),
         "WinA", "BCD_A|ESD_A|MS_A"},
        {"tokens before the ID are ignored", entries_file({"BCD:early SRC:early ID:WinA EFI:MS_A"}), "WinA",
         "||MS_A"},
        {"a later token replaces, a one-character one keeps",
         entries_file({"ID:WinA BCD:one BCD:two BCD:x SRC:s1"}), "WinA", "two|s1|"},
        {"another ID token on the line keeps the match", entries_file({"ID:WinA BCD:a1 ID:Other SRC:s1"}),
         "WinA", "a1|s1|"},
        {"runs of blanks and unknown tokens",
         entries_file({"   ID:WinA    NAME:x   bcd:lower  SRC:s1  "}), "WinA", "|s1|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        r.d.write("boot/ZAM_KES_EFI.COM", c.file);
        EXPECT_EQ(kes_find_entry(&r.st, c.id), 1);
        EXPECT_EQ(std::string(r.st.bcd_name.text) + "|" + r.st.src_name.text + "|" + r.st.efi_name.text, c.names);
    }
}

TEST_F(EntriesFile, MissingFile)
{
    // With no entries file on the drive the lookup gives -1.
    EXPECT_EQ(kes_find_entry(&st, "WinA"), -1);
}

TEST_F(EntriesFile, LastLineWithoutLineEndIsNotSeen)
{
    // entries_file ends each line with a line end, but the appended entry has none, so only
    // kEntryA can be found.
    std::string file = entries_file({kEntryA}) + encode(kEntryB);
    EXPECT_EQ(find(file, "WinB"), -1);
    EXPECT_EQ(find(file, "WinA"), 1);
}

TEST_F(EntriesFile, FirstLineIsNoEntry)
{
    // Both lines are valid entries, yet the first line is skipped, so kEntryB placed there never
    // matches.
    std::string file = encode(kEntryB) + "\n" + encode(kEntryA) + "\n";
    EXPECT_EQ(find(file, "WinB"), -1);
    EXPECT_EQ(find(file, "WinA"), 1);
}

TEST_F(EntriesFile, IdComparedExactly)
{
    std::string file = entries_file({kEntryA});
    // Case, a trailing blank, a prefix and the empty id all miss: the id must equal the token's
    // value exactly.
    EXPECT_EQ(find(file, "wina"), -1);
    EXPECT_EQ(find(file, "WinA "), -1);
    EXPECT_EQ(find(file, "Win"), -1);
    EXPECT_EQ(find(file, ""), -1);
}

TEST_F(EntriesFile, SingleCharacterValuesCountAsNone)
{
    // A one-character ID counts as none, so that line cannot match; in the second line B and E are
    // dropped and only S2 is kept.
    EXPECT_EQ(find(entries_file({"ID:X BCD:B1"}), "X"), -1);
    EXPECT_EQ(find(entries_file({"ID:WinA BCD:B SRC:S2 EFI:E"}), "WinA"), 1);
    EXPECT_EQ(names(), "|S2|");
}

TEST_F(EntriesFile, LongestLineIsRead)
{
    // 255 characters of text: 510 stored characters (511 with a CR).
    std::string entry = "ID:WinA SRC:" + std::string(255 - 12, 's');
    // The 12-character prefix plus 243 characters makes 255.
    ASSERT_EQ(entry.size(), 255u);
    EXPECT_EQ(find(entries_file({entry}, "\r\n"), "WinA"), 1);
    EXPECT_TRUE(st.src_name.too_long);  // read, and refused later as too long
}

TEST_F(EntriesFile, LineOf511CharactersIsReadAndLongerIsIgnored)
{
    // 19 + 236 = 255 characters of text, encoded to 510.
    std::string entry = encode("ID:WinA SRC:s1 EFI:" + std::string(255 - 19, 'e'));  // 510 characters
    std::string line511 = entry + "0";                                             // odd last one ignored
    ASSERT_EQ(line511.size(), 511u);
    // 511 characters plus CR is accepted and logs nothing.
    EXPECT_EQ(find("first\n" + line511 + "\r\n", "WinA"), 1);
    EXPECT_EQ(std::string(st.src_name.text), "s1");
    EXPECT_EQ(d.log(), "");

    // The state and log handle are reset so the second half starts like a fresh case.
    d.platform.close(d.platform.ctx, st.log_handle);
    kes_state_init(&st, &d.platform);
    st.log_handle = d.platform.open_append(d.platform.ctx, KES_LOG_PATH);
    std::string line512 = entry + "00";
    EXPECT_EQ(find("first\n" + line512 + "\n" + encode("ID:WinA SRC:s2") + "\n", "WinA"), 1);
    EXPECT_EQ(std::string(st.src_name.text), "s2");
    EXPECT_EQ(d.log(), log_line("ZAM_KES_EFI.COM line 2 longer than 511 characters, ignored"));
}

TEST_F(EntriesFile, VeryLongLinesDoNotOverrun)
{
    // A 100000-character line is skipped like any over-long one, and the next entry is still read
    // intact.
    std::string huge(100000, 'A');
    EXPECT_EQ(find("first\n" + huge + "\n" + encode(kEntryB) + "\n", "WinB"), 1);
    EXPECT_EQ(names(), "BCD_B|ESD_B|MS_B");
}

// ---- the state file --------------------------------------------------------

class StateFile : public EntriesFile {
protected:
    int read_state(const std::string& bytes)
    {
        // Stores the bytes as boot/KESTRUN.COM and returns the reader's result, 0 on success and
        // -1 on failure.
        d.write("boot/KESTRUN.COM", bytes);
        return kes_read_active_set(&st);
    }
    std::string active() const
    {
        return std::string(st.active_bcd.text) + "|" + st.active_src.text + "|" + st.active_efi.text;
    }
};

TEST_F(StateFile, ReadsTheActiveSet)
{
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no state file
        int result;
        std::optional<std::string> active;  // BCD|SRC|EFI read
        std::optional<std::string> log;
    };
    // Any key other than BCD, SRC or EFI makes the file invalid and logs it, yet values read
    // before it stay set; on an LF-only line the character before LF is dropped as a CR would be.
    const Case cases[] = {
        {"what the writer writes", kStateA, 0, "BCD_A|ESD_A|MS_A", ""},
        {"an empty name reads back empty", state_file("", "ESD_A", ""), 0, "|ESD_A|", std::nullopt},
        {"the reset form names no installer", "kestrun file configuration\r\n", 0, "||", std::nullopt},
        {"NotFound lines", "BCD:NotFound\r\nSRC:c:\\ESD_A\r\nEFI:NotFound\r\n", 0, "NotFound|ESD_A|NotFound",
         std::nullopt},
        {"another key after the first lines", kStateA + "XYZ:c:\\x\r\n", -1, "BCD_A|ESD_A|MS_A",
         log_line("KESTRUN.COM corrotto")},
        {"keys compared exactly", "bcd:c:\\boot\\x1\r\n", -1, std::nullopt, std::nullopt},
        {"an empty file", "", -1, std::nullopt, log_line("KESTRUN.COM corrotto")},
        {"no file", std::nullopt, -1, std::nullopt, log_line("open()")},
        {"an LF-only line loses its last character", "SRC:c:\\ESD_A\n", 0, "|ESD_|", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        // A row without bytes writes no file, which gives the open() log line.
        if (c.bytes) r.d.write("boot/KESTRUN.COM", *c.bytes);
        EXPECT_EQ(kes_read_active_set(&r.st), c.result);
        if (c.active) {
            EXPECT_EQ(std::string(r.st.active_bcd.text) + "|" + r.st.active_src.text + "|" + r.st.active_efi.text,
                      *c.active);
        }
        if (c.log) {
            EXPECT_EQ(r.d.log(), *c.log);
        }
    }
}

TEST_F(StateFile, OnlyTheFirst2048BytesAreRead)
{
    // 14 bytes, a filler line without a colon up to byte 2048, then a line never read.
    std::string first = "SRC:c:\\ESD_A\r\n" + std::string(2048 - 14 - 2, '-') + "\r\n";
    // 14 + 2032 + 2 = 2048, so the BCD line starts just past the read limit and never sets its
    // name.
    ASSERT_EQ(first.size(), 2048u);
    EXPECT_EQ(read_state(first + "BCD:c:\\boot\\LATE\r\n"), 0);
    EXPECT_EQ(active(), "|ESD_A|");
    // A line cut at byte 2048 has no LF and is ignored.
    std::string pad = "SRC:c:\\ESD_A\r\n" + std::string(2048 - 14 - 10, 'x') + "\n";
    // 14 + 2024 + 1 = 2039 bytes, so the 20-byte EFI line starting there is cut at 2048 before its
    // LF.
    ASSERT_EQ(pad.size(), 2048u - 9);
    EXPECT_EQ(read_state(pad + "EFI:c:\\efi\\CUT_OFF\r\n"), 0);
    EXPECT_EQ(std::string(st.active_efi.text), "");
}

TEST_F(StateFile, LastPartOfTheValue)
{
    // The value kept is the text after the last backslash, so the run of backslashes before B2
    // leaves only B2.
    EXPECT_EQ(read_state("BCD:c:\\\\boot\\\\\\B2\r\n"), 0);  // runs of backslashes
    EXPECT_EQ(std::string(st.active_bcd.text), "B2");
    EXPECT_EQ(read_state("SRC:ESD_C\r\n"), 0);  // no backslash at all
    EXPECT_EQ(std::string(st.active_src.text), "ESD_C");
    // The value is three backslashes before a bare LF, which drops one; with nothing after them
    // the remaining two are kept whole.
    EXPECT_EQ(read_state("EFI:\\\\\\\n"), 0);  // backslashes only: taken whole
    EXPECT_EQ(std::string(st.active_efi.text), "\\\\");
}

TEST_F(StateFile, ColonsAndEmptyParts)
{
    EXPECT_EQ(read_state("::SRC:c:\\S1\r\n"), 0);  // leading colons skipped
    EXPECT_EQ(std::string(st.active_src.text), "S1");
    // Only the first colon splits key from value, so the value keeps its own colon, and the CR is
    // dropped.
    EXPECT_EQ(read_state("BCD::x\r\n"), 0);  // value ":x\r"
    EXPECT_EQ(std::string(st.active_bcd.text), ":x");
    // Empty lines, colons only, a key without a value and a line without a colon change nothing
    // and are no error, so the earlier values remain.
    EXPECT_EQ(read_state("\r\n:::\nEFI:\nSRC\n"), 0);  // nothing usable, nothing wrong
    EXPECT_EQ(active(), ":x|S1|");
}

TEST_F(StateFile, LongValuesAreMarkedNotCopied)
{
    // 99 characters after the last backslash fit; 100 or more set too_long and leave the text
    // empty.
    EXPECT_EQ(read_state("SRC:c:\\" + std::string(99, 's') + "\r\n"), 0);
    EXPECT_EQ(std::string(st.active_src.text), std::string(99, 's'));
    EXPECT_FALSE(st.active_src.too_long);
    EXPECT_EQ(read_state("SRC:c:\\" + std::string(100, 's') + "\r\n"), 0);
    EXPECT_TRUE(st.active_src.too_long);
    EXPECT_EQ(std::string(st.active_src.text), "");
    EXPECT_EQ(read_state("EFI:c:\\efi\\" + std::string(1000, 'e') + "\r\n"), 0);
    EXPECT_TRUE(st.active_efi.too_long);
}

TEST_F(StateFile, WriterBytes)
{
    strcpy(st.bcd_name.text, "BCD_B");
    strcpy(st.src_name.text, "ESD_B");
    strcpy(st.efi_name.text, "MS_B");
    d.write("boot/KESTRUN.COM", kStateA);
    // The writer replaces the file with the current entry names and returns the number of bytes
    // written, leaving no KESTRUN.NEW behind.
    EXPECT_EQ(kes_write_active_set(&st), static_cast<int>(kStateB.size()));
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateB);
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW"));

    strcpy(st.bcd_name.text, "");
    // An empty BCD name shortens the file by the five characters of BCD_B and reads back empty.
    EXPECT_EQ(kes_write_active_set(&st), static_cast<int>(kStateB.size() - 5));
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), "BCD:c:\\boot\\\r\nSRC:c:\\ESD_B\r\nEFI:c:\\efi\\MS_B\r\n");
    EXPECT_EQ(kes_read_active_set(&st), 0);
    EXPECT_EQ(active(), "|ESD_B|MS_B");
}

TEST_F(StateFile, WriterWithoutOldFile)
{
    strcpy(st.src_name.text, "ESD_B");
    // Without an old file one is still created, with empty parts for the unset names.
    EXPECT_GT(kes_write_active_set(&st), 0);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), state_file("", "ESD_B", ""));
}

TEST_F(StateFile, WriterFailureKeepsTheOldFile)
{
    strcpy(st.src_name.text, "ESD_B");
    d.write("boot/KESTRUN.COM", kStateA);
    // fail_create makes creating KESTRUN.NEW fail and fail_created_writes makes a write to the
    // created file fail; either way -1 is returned and the old file is kept.
    strcpy(d.host.fail_create, "/boot/KESTRUN.NEW");
    EXPECT_EQ(kes_write_active_set(&st), -1);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateA);
    d.host.fail_create[0] = 0;
    d.host.fail_created_writes = 1;
    EXPECT_EQ(kes_write_active_set(&st), -1);
    EXPECT_EQ(d.read("boot/KESTRUN.COM"), kStateA);
    EXPECT_FALSE(d.exists("boot/KESTRUN.NEW"));
    // With the boot folder removed there is nowhere to create the file.
    d.remove("boot");
    d.host.fail_created_writes = 0;
    EXPECT_EQ(kes_write_active_set(&st), -1);  // no boot folder
}

// ---- names -----------------------------------------------------------------

TEST(KestrunNames, SafeNames)
{
    // Accepted names use letters, digits and . _ - ~ ( ) +, even with a leading dot; rejected are
    // empty and all-dot names, a trailing dot, blanks, path and shell characters, a tab and a
    // non-ASCII byte pair.
    for (const char* ok : {"ESD_B", "BCD-W10", "MS_B", "a", "Win10.x64", "x~1", "(1)+2", "NotFound", ".hidden"})
        EXPECT_TRUE(kes_name_is_safe(ok, 99)) << ok;
    for (const char* bad : {"", ".", "..", "...", "a.", "a b", "a\\b", "a/b", "a>b", "a<b", "a|b", "%x%", "a*",
                            "a?", "a^b", "a#b", "a\"b", "a'b", "a:b", "a;b", "a&b", "a,b", "a=b", "a[b]",
                            "a{b}", "a@b", "a$b", "a!b", "\t", "\xc3\xa9"})
        EXPECT_FALSE(kes_name_is_safe(bad, 99)) << bad;
    // The second argument is the length limit: 93 characters pass at limit 93, and 94 do not.
    EXPECT_TRUE(kes_name_is_safe(std::string(93, 'x').c_str(), 93));
    EXPECT_FALSE(kes_name_is_safe(std::string(94, 'x').c_str(), 93));
}

}  // namespace
}  // namespace kestrun_test
