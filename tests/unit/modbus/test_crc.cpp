// CRC-16/MODBUS and CRC-32: check values, frame CRCs, the table contents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc_algs.h"

namespace {

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Crc16Case {
    const char *what;
    std::vector<uint8_t> data;
    uint16_t expect;
};

const Crc16Case kCrc16Cases[] = {
    {"check string", bytes("123456789"), 0x4B37},
    {"empty buffer", {}, 0xFFFF},
    {"read holding register 0 of slave 1", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84},
    {"read input registers of slave 3", {0x03, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xE885},
    {"exception reply", {0x03, 0x83, 0x02}, 0x3161},
    {"single zero byte", {0x00}, 0x40BF},
    {"single 0xFF byte", {0xFF}, 0x00FF},
};

TEST(Crc16, KnownValues)
{
    for (const auto &c : kCrc16Cases) {
        std::vector<uint8_t> d = c.data;
        EXPECT_EQ(crc16(d.data(), static_cast<uint32_t>(d.size())), c.expect) << c.what;
    }
}

// The CRC appended low byte first makes the CRC of the whole frame zero.
TEST(Crc16, FrameWithItsCrcChecksToZero)
{
    std::vector<uint8_t> f = {0x03, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0x00, 0x14, 0x00, 0x0A};
    const uint16_t c = crc16(f.data(), static_cast<uint32_t>(f.size()));
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
    EXPECT_EQ(crc16(f.data(), static_cast<uint32_t>(f.size())), 0x0000);
}

// Both tables agree with the bitwise CRC of each single byte.
TEST(Crc16, TablesMatchTheBitwiseDefinition)
{
    const uint8_t hi_head[] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
    const uint8_t lo_head[] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
    EXPECT_EQ(std::memcmp(auchCRCHi, hi_head, sizeof hi_head), 0);
    EXPECT_EQ(std::memcmp(auchCRCLo, lo_head, sizeof lo_head), 0);
    for (unsigned n = 0; n < 256; ++n) {
        uint16_t t = static_cast<uint16_t>(n);
        for (int k = 0; k < 8; ++k) t = static_cast<uint16_t>((t >> 1) ^ ((t & 1u) ? 0xA001u : 0u));
        ASSERT_EQ(auchCRCHi[n], t & 0xFF) << n;
        ASSERT_EQ(auchCRCLo[n], t >> 8) << n;
    }
}

// Every length of the first few dozen and the longest frames, so that each
// remainder of the four-byte turns and each number of turns is met: the
// result is the bitwise CRC register, and the module-level state holds the
// last step (its halves and the last table index). An empty buffer leaves
// the index as it was.
TEST(Crc16, EveryLengthMatchesTheBitwiseRegisterAndLeavesItsState)
{
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37u + 11u);
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (uint32_t n = 250; n <= 256; ++n) lengths.push_back(n);
    for (uint32_t n : lengths) {
        uint16_t reg = 0xFFFF;
        uint32_t last_index = 0xDEADBEEFu;
        for (uint32_t i = 0; i < n; ++i) {
            last_index = (data[i] ^ reg) & 0xFFu;
            reg = static_cast<uint16_t>(reg ^ data[i]);
            for (int k = 0; k < 8; ++k) reg = static_cast<uint16_t>((reg >> 1) ^ ((reg & 1u) ? 0xA001u : 0u));
        }
        uIndex = 0xDEADBEEFu;
        uchCRCHi = 0x5A;
        uchCRCLo = 0xA5;
        EXPECT_EQ(crc16(data.data(), n), reg) << n << " bytes";
        EXPECT_EQ(uchCRCHi, reg & 0xFFu) << n << " bytes";
        EXPECT_EQ(uchCRCLo, reg >> 8) << n << " bytes";
        EXPECT_EQ(uIndex, last_index) << n << " bytes";
    }
}

// Only the bytes asked for are read: a different byte right after them
// changes nothing.
TEST(Crc16, ReadsNoByteBeyondItsLength)
{
    for (uint32_t n = 0; n <= 9; ++n) {
        std::vector<uint8_t> a(n + 1, 0x3C), b(n + 1, 0x3C);
        b[n] = 0xC3;
        EXPECT_EQ(crc16(a.data(), n), crc16(b.data(), n)) << n << " bytes";
    }
}

TEST(Crc32, KnownValuesAndTable)
{
    std::vector<uint8_t> check = bytes("123456789");
    EXPECT_EQ(crc32(check.data(), static_cast<uint32_t>(check.size())), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0x00000000u);
    std::vector<uint8_t> fox = bytes("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(crc32(fox.data(), static_cast<uint32_t>(fox.size())), 0x414FA339u);
    EXPECT_EQ(crc32_table[0], 0x00000000u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

} // namespace
