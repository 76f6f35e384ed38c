// The host's Modbus knowledge on its own: the function table's lengths and
// decodes, RTU and MBAP framing, the duration grammar, the ROM code notation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/modbus/duration.h"
#include "tools/modbus/functions.h"
#include "tools/modbus/mbap.h"
#include "tools/modbus/node.h"
#include "tools/modbus/rom_code.h"
#include "tools/modbus/rtu.h"

#include "duration_spellings.h"

using namespace vn::modbus;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::nanoseconds;

namespace {

// Takes the frame by value, so the CRC goes onto a private copy and a braced list can be passed
// straight in: 3 4 0 0 0 5 comes back as those six bytes followed by 0x31 0xEB.
Bytes with_crc(Bytes f)
{
    rtu::append_crc(f);
    return f;
}

// ---------------------------------------------------------------- lengths
TEST(FunctionTable, LengthsFromTheFirstBytes)
{
    // Two different answers must not be mixed up: 0 means the bytes so far do not settle the
    // length and more are needed, while kUnknownLength means no length can be given for this
    // function in this direction.
    constexpr std::size_t kUnknown = kUnknownLength;
    // Each head is judged both as a request and as a reply, since the same bytes give different
    // lengths. Lengths count the whole RTU frame with its CRC: a read reply with byte count 10 is
    // 3 + 10 + 2 = 15, a 0x10 request with byte count 4 is 7 + 4 + 2 = 13, and the identification
    // reply is 10 + 6 + 2 = 18. Byte count 250 would need 7 + 250 + 2 = 259 bytes, above the 256
    // an RTU frame may have.
    struct Case {
        Bytes head;
        std::size_t request, reply;
    } cases[] = {
        {{3}, 0, 0},
        {{3, 0x03}, 8, 0},
        {{3, 0x03, 10}, 8, 15},
        {{3, 0x01, 2}, 8, 7},
        {{3, 0x05}, 8, 8},
        {{3, 0x07}, 4, 5},
        {{3, 0x10, 0, 100, 0, 2}, 0, 8},
        {{3, 0x10, 0, 100, 0, 2, 4}, 13, 8},
        {{3, 0x0F, 0, 0, 0x07, 0xD0, 250}, kUnknown, 8}, // no frame carries that byte count
        {{3, 0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2}, 15, 5}, // as a reply: a byte count of 0
        {{3, 0x2B, 0x0E, 1, 0}, 7, 0},
        // device identification reply: one object of 6 bytes
        {{3, 0x2B, 0x0E, 1, 0x82, 0, 0, 1, 0, 6}, 7, 18},
        {{3, 0x83, 2}, kUnknown, 5},
        {{3, 0x41}, kUnknown, kUnknown},
        {{3, 0x18}, 6, kUnknown},
    };
    for (const Case &c : cases) {
        // The comparison serves as an index: it is 1 when a function code is present and 0 for the
        // one-byte head, so the message never reads past the end.
        EXPECT_EQ(request_length(c.head.data(), c.head.size()), c.request) << int(c.head.size()) << " " << int(c.head[c.head.size() > 1]);
        EXPECT_EQ(reply_length(c.head.data(), c.head.size()), c.reply) << int(c.head.size()) << " " << int(c.head[c.head.size() > 1]);
    }
}

TEST(FunctionTable, EveryCodeOnceWithANameAndItsExceptionFound)
{
    for (const Function &f : functions()) {
        // Comparing addresses rather than codes also proves uniqueness: with a code listed twice,
        // the lookup could return only one of the entries and the other would fail here.
        EXPECT_EQ(find_function(f.code), &f) << int(f.code);
        EXPECT_EQ(find_function(static_cast<std::uint8_t>(f.code | kExceptionBit)), &f) << "exception of " << int(f.code);
        EXPECT_NE(std::string(f.name), "") << int(f.code);
        EXPECT_NE(f.request.kind, LengthRule::Kind::none) << f.name << ": every request can be framed";
    }
    EXPECT_EQ(find_function(0x41), nullptr);
}

// ---------------------------------------------------------------- RTU
TEST(RtuFraming, CrcAndFrames)
{
    // The CRC travels low byte first, so 0x31 0xEB stands for the value 0xEB31.
    const Bytes poll = {0x03, 0x04, 0x00, 0x00, 0x00, 0x05, 0x31, 0xEB};
    EXPECT_EQ(with_crc({3, 4, 0, 0, 0, 5}), poll);
    // frame() takes the function code and data only; it puts the address in front and the CRC
    // behind.
    EXPECT_EQ(rtu::frame(node::kAddress, {4, 0, 0, 0, 5}), poll);
    EXPECT_TRUE(rtu::crc_ok(poll));
    for (std::size_t i = 0; i < poll.size(); ++i) {
        Bytes bad = poll;
        // Flips a single bit in each position in turn, the two CRC bytes included; a CRC catches
        // any one-bit error, so no position may pass.
        bad[i] ^= 0x10;
        EXPECT_FALSE(rtu::crc_ok(bad)) << "byte " << i;
    }
    EXPECT_FALSE(rtu::crc_ok(poll.data(), 3)) << "too short to carry a CRC";
}

TEST(RtuFraming, AFrameEndsAfterThreeAndAHalfCharacters)
{
    // The argument is the time of one character in nanoseconds, and the result is 3.5 times that.
    EXPECT_EQ(rtu::frame_end_silence(std::uint64_t{1000}), 3500u);
    // 86 805 * 3.5 is 303 817.5, and the half is dropped. The character time is itself cut down:
    // 10 bits at 115 200 baud take 86 805.55 ns.
    EXPECT_EQ(rtu::frame_end_silence(node::kCharNs), 303'817u); // at 115 200 8N1
    EXPECT_EQ(node::kCharNs, 86'805u);
}

// ---------------------------------------------------------------- decodes
TEST(FunctionTable, ShortDecodesOfRequestsAndReplies)
{
    // The flag chooses the decoder, because a frame alone does not tell its direction. A quantity
    // of 2 from 100 prints as the range 100..101, a quantity of 1 as a single number. Address 3
    // gets no prefix, unlike 0 and 7. A bad CRC is appended to the decode instead of replacing it,
    // and a read request of the wrong size shows its start address and byte count.
    struct Case {
        Bytes frame;
        bool request;
        const char *text;
    } cases[] = {
        {with_crc({3, 0x03, 0, 100, 0, 2}), true, "read holding registers 100..101"},
        {with_crc({3, 0x04, 0, 7, 0, 1}), true, "read input register 7"},
        {with_crc({3, 0x05, 0, 20, 0xFF, 0}), true, "write coil 20 on"},
        {with_crc({3, 0x06, 0, 10, 0, 111}), true, "write holding register 10 = 111"},
        {with_crc({3, 0x10, 0, 10, 0, 2, 4, 0, 1, 0, 2}), true, "write holding registers 10..11"},
        {with_crc({3, 0x08, 0, 11, 0, 0}), true, "diagnostics, sub-function 11"},
        {with_crc({3, 0x2B, 0x0E, 1, 0}), true, "device identification, code 1"},
        {with_crc({3, 0x0B}), true, "get comm event counter"},
        {with_crc({0, 0x06, 0, 10, 0, 1}), true, "broadcast: write holding register 10 = 1"},
        {with_crc({7, 0x04, 0, 0, 0, 1}), true, "address 7: read input register 0"},
        {{3, 0x04, 0, 0, 0, 1, 0, 0}, true, "read input register 0, bad CRC"},
        {with_crc({3, 0x04, 0, 0}), true, "read input registers 0, 6 bytes"},
        {{3}, true, "fragment"},
        {with_crc({3, 0x41, 1}), true, "function 0x41"},
        {with_crc({3, 0x03, 4, 0, 7, 0, 8}), false, "2 registers"},
        {with_crc({3, 0x01, 1, 5}), false, "1 byte of bits"},
        {with_crc({3, 0x10, 0, 10, 0, 2}), false, "10..11 written"},
        {with_crc({3, 0x83, 2}), false, "exception 2: illegal data address"},
        {with_crc({3, 0x84, 0x0B}), false, "exception 11: gateway target device failed to respond"},
        {with_crc({3, 0x08, 0, 11, 0, 5}), false, "diagnostics 11: 5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.request ? describe_request(c.frame) : describe_reply(c.frame), c.text) << c.text;
}

// ---------------------------------------------------------------- MBAP
TEST(Mbap, HeaderReadBuiltAndJudged)
{
    // The length field counts the unit id and the PDU, here 1 + 5 = 6; the six bytes before the
    // unit id are not in it, so the whole ADU is 6 + 6 = 12 bytes.
    const Bytes adu = mbap::adu(0x1234, 3, {0x04, 0, 0, 0, 5});
    EXPECT_EQ(adu, (Bytes{0x12, 0x34, 0, 0, 0, 6, 3, 0x04, 0, 0, 0, 5}));
    const mbap::Header h = mbap::read_header(adu.data());
    EXPECT_EQ(h.transaction, 0x1234);
    EXPECT_EQ(h.protocol, 0);
    EXPECT_EQ(h.length, 6);
    EXPECT_EQ(h.unit, 3);
    EXPECT_EQ(h.adu_size(), adu.size());
    EXPECT_FALSE(mbap::header_problem(h));

    // A length of 1 leaves room for the unit id but no function code; 256 is above the 254 that a
    // unit id and the largest PDU of 253 bytes need.
    struct Case {
        Bytes header;
        const char *problem;
    } bad[] = {
        {{0, 1, 0, 1, 0, 6, 3}, "protocol id 1"},
        {{0, 1, 0, 0, 0, 1, 3}, "length 1"},
        {{0, 1, 0, 0, 1, 0, 3}, "length 256"},
    };
    for (const Case &c : bad) {
        const auto problem = mbap::header_problem(mbap::read_header(c.header.data()));
        // Must be an ASSERT: the next line dereferences the optional.
        ASSERT_TRUE(problem) << c.problem;
        EXPECT_EQ(*problem, c.problem);
    }
}

// ---------------------------------------------------------------- durations
TEST(Durations, OneGrammar)
{
    for (const vn::test::AcceptedDuration &g : vn::test::kAcceptedDurations) {
        std::string why;
        const auto d = parse_duration(g.text, &why);
        ASSERT_TRUE(d) << g.text << ": " << why;
        EXPECT_EQ(d->count(), g.ns) << g.text;
    }
    for (const vn::test::RefusedDuration &b : vn::test::kRefusedDurations) {
        std::string why;
        EXPECT_FALSE(parse_duration(b.text, &why)) << b.text;
        // Searches for the reason inside the message, so the wording around it may change without
        // breaking the table.
        EXPECT_NE(why.find(b.why), std::string::npos) << b.text << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << "one line";
    }
    std::string why;
    EXPECT_FALSE(parse_duration("", &why));
    EXPECT_NE(why.find("it is empty"), std::string::npos) << why;
}

TEST(Durations, TextForMessages)
{
    // The text uses the largest unit that reads well: 120 s becomes 2 min, while 1.5 s keeps its
    // fraction instead of turning into 1500 ms.
    EXPECT_EQ(duration_text(nanoseconds(250'000'000)), "250 ms");
    EXPECT_EQ(duration_text(nanoseconds(2'000'000'000)), "2 s");
    EXPECT_EQ(duration_text(nanoseconds(1'500'000'000)), "1.5 s");
    EXPECT_EQ(duration_text(nanoseconds(120'000'000'000)), "2 min");
    EXPECT_EQ(duration_text(nanoseconds(500'000)), "500 us");
}

// ---------------------------------------------------------------- ROM codes
TEST(RomCodes, OneNotationBothWays)
{
    // As the wire sends it: family, serial least significant byte first, CRC.
    const RomBytes rom = {0x28, 0x3d, 0x2c, 0x1b, 0x0a, 0x00, 0x00, 0xa6};
    EXPECT_TRUE(rom_crc_ok(rom));
    // The serial is printed most significant byte first, the reverse of the wire: 3d 2c 1b 0a 00
    // 00 becomes 00000a1b2c3d. The sigrok form reverses all eight bytes as one 64-bit number.
    EXPECT_EQ(format_rom(rom), "28-00000a1b2c3d-a6");
    EXPECT_EQ(format_rom_sigrok(rom), "0xa600000a1b2c3d28");
    // The CRC may be left out and letter case does not matter; all three spellings must give the
    // full eight bytes, so a missing CRC is filled in as 0xa6.
    for (const char *text : {"28-00000a1b2c3d-a6", "28-00000a1b2c3d", "28-00000A1B2C3D-A6"}) {
        std::string why;
        const auto parsed = parse_rom(text, &why);
        ASSERT_TRUE(parsed) << text << ": " << why;
        EXPECT_EQ(*parsed, rom) << text;
    }
    // Each register holds two ROM bytes, the earlier one in the low half: 0x3d28 gives 0x28, 0x3d.
    const std::uint16_t words[4] = {0x3d28, 0x1b2c, 0x000a, 0xa600};
    EXPECT_EQ(rom_from_words(words), rom);

    struct Bad {
        const char *text, *why;
    } bad[] = {
        {"28-00000a1b2c3d-a7", "has a wrong CRC (its CRC is a6)"},
        {"28-00000a1b2c3g", "the serial number is not hex"},
        {"283d2c1b0a0000a6", "expected e.g. 28-00000a1b2c3d"},
        {"", "expected e.g."},
        {"zz-00000a1b2c3d", "the family code is not hex"},
    };
    for (const Bad &b : bad) {
        std::string why;
        EXPECT_FALSE(parse_rom(b.text, &why)) << b.text;
        EXPECT_NE(why.find(b.why), std::string::npos) << b.text << ": " << why;
    }
}

} // namespace
