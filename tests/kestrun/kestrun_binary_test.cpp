// The UEFI build's product: an x86-64 PE32+ image of subsystem 10 (EFI application).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a little-endian value of 1 to 4 bytes by shifting from the highest byte down; b.at throws
// when the range passes the end. Bytes 64 86 read with bytes 2 give 0x8664.
uint32_t le(const std::vector<unsigned char>& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b.at(at + i);
    return v;
}

TEST(KestrunBinary, IsAnX64EfiApplication)
{
    std::ifstream in(KESTRUN_EFI_FILE, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << KESTRUN_EFI_FILE;
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(b.size(), 512u);
    EXPECT_EQ(b[0], 'M');
    EXPECT_EQ(b[1], 'Z');
    // Offset 0x3C of the MZ header holds the file offset of the PE signature.
    size_t pe = le(b, 0x3C, 4);
    EXPECT_EQ(le(b, pe, 4), 0x00004550u);        // "PE\0\0"
    EXPECT_EQ(le(b, pe + 4, 2), 0x8664u);        // x86-64
    // The optional header starts after the 4-byte signature and the 20-byte file header.
    size_t optional = pe + 24;
    EXPECT_EQ(le(b, optional, 2), 0x20Bu);       // PE32+
    EXPECT_EQ(le(b, optional + 68, 2), 10u);     // EFI application
    EXPECT_EQ(std::string(KESTRUN_EFI_FILE).substr(std::string(KESTRUN_EFI_FILE).rfind('/') + 1), "kestrun.efi");
}

}  // namespace
