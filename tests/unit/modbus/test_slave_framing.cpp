// Slave request framing: request lengths, decoding into the record with the
// length, address and CRC tests, and reply frames built over the request.
#include "mb_test_support.h"

#include "modbus_slave.h"

using namespace mbtest;

namespace {

// These tests need no board. They call the parser and the reply builder directly on a FramePort,
// which bundles a port handle, a message record and a buffer. The reset is still needed because
// the error counters in MB_DIAG are global.
class SlaveFraming : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }
};

// Most functions have a fixed length. Functions 15 and 16 add their byte count to nine fixed
// bytes: address, function, start (2), quantity (2), count and CRC (2). So 2 data bytes give 11
// and 250 give 259. Functions above 16 without a rule of their own give nine.
TEST_F(SlaveFraming, ExpectedRequestLengthByFunction)
{
    struct Case {
        uint8_t fc, byte_cnt;
        int expect;
    } cases[] = {
        {8, 0, 8},     {43, 0, 7},     {1, 0, 8},      {2, 0, 8},      {14, 0, 8}, {0, 0, 8},
        {0x83, 0, 8},  {15, 2, 11},    {16, 250, 259}, {17, 0, 9},     {127, 0, 9},
    };
    for (const Case &c : cases) {
        RS_MsgTypeDef msg{};
        msg.FuncCode = static_cast<MB_FunctonTypeDef>(c.fc);
        msg.ByteCnt = c.byte_cnt;
        // The handle is null here, so the length has to come from the record alone.
        EXPECT_EQ(MB_Define_Size_of_Function(nullptr, &msg), c.expect) << int(c.fc);
    }
}

// One frame offered to a port with slave address id, and what the parser must leave behind: its
// status, the decoded address and function, whether it waits for more bytes, and the two counters
// starting from zero.
struct ParseCase {
    const char *what;
    uint8_t id;
    Bytes frame;
    RS_StatusTypeDef status;
    uint8_t mb_addr, func;
    bool rx_continue;
    uint16_t comm_errors, naks;
};

// The status alone does not tell the outcome. RS_SKIP means "wait for more" when RX_Continue is
// set and "ignore" when it is not. A damaged CRC still returns RS_OK, but the function gets bit 7
// (0x03 becomes 0x83), so that it can be answered as an exception. A frame for another slave also
// returns RS_OK, with the address set to 0 as for a broadcast.
const ParseCase kParseCases[] = {
    {"read holding for this port", 3, {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8}, RS_OK, 3, 3, false, 0, 0},
    {"frame for another slave", 5, {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8}, RS_OK, 0, 3, false, 0, 0},
    {"CRC damaged", 3, {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE9}, RS_OK, 3, 0x83, false, 1, 0},
    {"cut after five bytes", 3, {0x03, 0x03, 0x00, 0x00, 0x00}, RS_SKIP, 3, 3, true, 0, 0},
    {"one byte too many", 3, {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8, 0x00}, RS_PARSE_MSG_ERR, 3, 3, false, 1, 0},
    {"function byte with bit 7", 3, {0x03, 0x83, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, RS_SKIP, 0, 0x83, false, 0, 1},
    {"broadcast is decoded", 3, {0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x58, 0x1A}, RS_OK, 0, 6, false, 0, 0},
};

TEST_F(SlaveFraming, ParseOutcomes)
{
    for (const ParseCase &c : kParseCases) {
        // The counters are compared as absolute numbers, so each row starts from a fresh stack.
        reset_stack();
        FramePort p(c.id);
        p.load(c.frame);
        EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), c.status) << c.what;
        EXPECT_EQ(p.msg.MbAddr, c.mb_addr) << c.what;
        EXPECT_EQ(p.msg.FuncCode, c.func) << c.what;
        EXPECT_EQ(p.h.f.RX_Continue, c.rx_continue ? 1u : 0u) << c.what;
        EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, c.comm_errors) << c.what;
        EXPECT_EQ(MB_DIAG.Counters.SlaveNAK, c.naks) << c.what;
    }
}

TEST_F(SlaveFraming, DecodesFieldsAndCrc)
{
    FramePort p;
    p.msg.ByteCnt = 99; // set by every parse
    p.load({0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8});
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.Addr, 0);
    EXPECT_EQ(p.msg.Qnt, 1);
    EXPECT_EQ(p.msg.ByteCnt, 0);
    // The CRC travels low byte first: 85 E8 on the line is 0xE885.
    EXPECT_EQ(p.msg.MbCRC, 0xE885);
}

TEST_F(SlaveFraming, IncompleteFrameCompletesWhenTheRestArrives)
{
    FramePort p;
    const Bytes frame = {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8};
    p.load(Bytes(frame.begin(), frame.begin() + 5));
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_SKIP);
    ASSERT_EQ(p.h.f.RX_Continue, 1u);
    // The whole frame is loaded, not just the missing three bytes, because parsing starts over
    // from the first byte of the buffer.
    p.load(frame);
    EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.h.f.RX_Continue, 0u);
    EXPECT_EQ(p.msg.FuncCode, 3);
}

// The three frames go through the same record, so values left by one parse, or planted by hand,
// show whether the next one overwrites them.
TEST_F(SlaveFraming, DecodesBodiesOfDiagnosticsDeviceIdAndWrites)
{
    FramePort p;
    p.load(with_crc({0x03, 0x08, 0x00, 0x0B, 0x12, 0x34}));
    // A diagnostics frame has no register address. The parse must set the field to 0 rather than
    // leave this 7.
    p.msg.Addr = 7;
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    // The sub-function takes the first data word and the request's data the second.
    EXPECT_EQ(p.msg.MbData[0], 0x000B);
    EXPECT_EQ(p.msg.MbData[1], 0x1234);
    EXPECT_EQ(p.msg.Addr, 0);
    EXPECT_EQ(p.msg.Qnt, 0);

    // MEI type 13 is decoded like any other value; the parser does not judge it.
    p.load(with_crc({0x03, 0x2B, 0x0D, 0x04, 0x05}));
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.DevId.MEI_Type, 13);
    EXPECT_EQ(p.msg.DevId.ReadDevId, 4);
    EXPECT_EQ(p.msg.DevId.NextObjId, 5);
    EXPECT_EQ(p.msg.ByteCnt, 0);

    // odd byte count: the last word's low byte is 0
    p.msg.MbData[1] = 0xFFFF;
    // The byte count rules the length here: 9 + 3 = 12 bytes, although two registers would need
    // four data bytes. The planted 0xFFFF would show through as 0xCCFF if just the high byte of
    // the last word were written.
    p.load(with_crc({0x03, 0x10, 0x00, 0x64, 0x00, 0x02, 0x03, 0xAA, 0xBB, 0xCC}));
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.Addr, 100);
    EXPECT_EQ(p.msg.Qnt, 2);
    EXPECT_EQ(p.msg.ByteCnt, 3);
    EXPECT_EQ(p.msg.MbData[0], 0xAABB);
    EXPECT_EQ(p.msg.MbData[1], 0xCC00);
}

TEST_F(SlaveFraming, UnknownHighFunctionIsNineBytesWithCrcAtSeven)
{
    // Eight bytes: six of content, then the CRC at indexes 6 and 7. The parser expects nine for
    // this function, so the loops below append one more.
    const Bytes f = with_crc({0x03, 0x11, 0x00, 0x01, 0x00, 0x02});
    // The ninth byte is not looked at: any value leaves the frame whole.
    for (std::uint8_t ninth : {0x00, 0x5A, 0xFF}) {
        FramePort p;
        Bytes g = f;
        g.push_back(ninth);
        p.load(g);
        EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK) << "ninth byte " << int(ninth);
        EXPECT_EQ(p.msg.FuncCode, 0x11) << "ninth byte " << int(ninth);
        EXPECT_EQ(p.msg.MbCRC, f[6] | (f[7] << 8)) << "the CRC is bytes 7 and 8";
    }
    EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, 0);

    // Bytes 7 and 8 are the CRC: a wrong one in either marks the frame.
    for (std::size_t at : {std::size_t{6}, std::size_t{7}}) {
        FramePort p;
        Bytes g = f;
        // One flipped bit is enough for a mismatch. The function 0x11 then comes back as 0x11 +
        // 0x80 = 0x91.
        g[at] = static_cast<std::uint8_t>(g[at] ^ 0x01u);
        g.push_back(0x5A);
        p.load(g);
        // The counter is not reset between the two passes, so each compares with its own starting
        // value.
        const auto errors = MB_DIAG.Counters.BusCommunicationErr;
        EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK) << "CRC byte " << at + 1;
        EXPECT_EQ(p.msg.FuncCode, 0x91) << "a CRC mismatch in byte " << at + 1 << " marks the frame";
        EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, errors + 1) << "CRC byte " << at + 1;
    }
}

// A byte count of 251 or more cannot complete within the buffer: the frame
// is waited for until the buffer is full, then refused.
TEST_F(SlaveFraming, OversizedWriteIsRefusedWhenTheBufferIsFull)
{
    FramePort p;
    // Byte count 0xFC is 252, so the frame would be 9 + 252 = 261 bytes long, two more than the
    // buffer's 259. After 100 bytes the parser still asks for more. With the buffer full it gives
    // up, clears RX_Continue and marks the function as 0x90.
    Bytes f = {0x03, 0x10, 0x00, 0x00, 0x00, 0x7E, 0xFC};
    f.resize(RS_MSG_SIZE_MAX, 0x11);
    p.load(Bytes(f.begin(), f.begin() + 100));
    EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_SKIP);
    EXPECT_EQ(p.h.f.RX_Continue, 1u);
    p.load(f);
    EXPECT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_PARSE_MSG_ERR);
    EXPECT_EQ(p.h.f.RX_Continue, 0u);
    EXPECT_EQ(p.msg.FuncCode, 0x90);
    EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, 1);
}

struct CollectCase {
    const char *what;
    RS_MsgTypeDef msg;
    Bytes expect;
};

// Builds a reply record from address 3 with the other fields zero. The byte count is independent
// of the number of words given, which lets tests ask for odd or impossible counts. The words are
// stored without a bounds check, so the list must fit MbData.
RS_MsgTypeDef reply(uint8_t fc, uint8_t byte_cnt, std::initializer_list<uint16_t> data, uint8_t except = 0)
{
    RS_MsgTypeDef m{};
    m.MbAddr = 3;
    m.FuncCode = static_cast<MB_FunctonTypeDef>(fc);
    m.ByteCnt = byte_cnt;
    unsigned i = 0;
    for (uint16_t w : data) m.MbData[i++] = w;
    m.Except_Code = static_cast<MB_ExceptionTypeDef>(except);
    return m;
}

// The layout depends on the function. An exception sends just its code. Diagnostics sends its two
// words without a count byte. A read without data still sends a count of 0.
TEST_F(SlaveFraming, ReplyFrames)
{
    const CollectCase cases[] = {
        {"read holding, one register", reply(3, 2, {20}), {0x03, 0x03, 0x02, 0x00, 0x14, 0xC1, 0x8B}},
        {"exception", reply(0x83, 0, {}, 2), {0x03, 0x83, 0x02, 0x61, 0x31}},
        {"odd count sends the high byte", reply(1, 1, {0x0500}), with_crc({0x03, 0x01, 0x01, 0x05})},
        {"diagnostics", reply(8, 4, {0x000B, 0x0003}), with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x03})},
        {"no data", reply(4, 0, {}), with_crc({0x03, 0x04, 0x00})},
    };
    for (const CollectCase &c : cases) {
        FramePort p;
        // The builder writes the CRC into the record, so it works on a copy and the table stays
        // constant.
        RS_MsgTypeDef m = c.msg;
        ASSERT_EQ(MB_Slave_Collect_Message(&p.h, &m, p.buf), RS_OK) << c.what;
        EXPECT_EQ(p.frame(), c.expect) << c.what;
        const size_t n = c.expect.size();
        // The record must hold the same CRC as the frame's last two bytes, low byte first: C1 8B
        // gives 0x8BC1.
        EXPECT_EQ(m.MbCRC, c.expect[n - 2] | (c.expect[n - 1] << 8)) << c.what;
    }
}

// A data reply of every byte count up to the largest: words high byte
// first, an odd count ending with the last word's high byte, the CRC after
// the data and nothing written past it.
TEST_F(SlaveFraming, DataReplyOfEveryByteCount)
{
    for (unsigned bc = 0; bc <= MB_DATA_BYTES; ++bc) {
        FramePort p;
        // The filler marks untouched bytes, so the last loop can tell that nothing was written
        // behind the CRC.
        std::memset(p.buf, 0xEE, sizeof p.buf);
        // Odd counts go out under function 1, since register replies are made of whole words.
        RS_MsgTypeDef m = reply(bc & 1u ? 1 : 3, static_cast<uint8_t>(bc), {});
        // High and low byte differ in each word, and neighbouring words differ too: 0x8102, 0x8204
        // and so on. Swapped bytes or a wrong index would therefore show.
        for (unsigned k = 0; k < MB_DATA_WORDS; ++k) m.MbData[k] = static_cast<uint16_t>(0x0102u * (k + 1u) + 0x8000u);
        ASSERT_EQ(MB_Slave_Collect_Message(&p.h, &m, p.buf), RS_OK) << bc << " bytes";
        Bytes expect = {0x03, static_cast<uint8_t>(bc & 1u ? 1 : 3), static_cast<uint8_t>(bc)};
        // Builds the expected data byte by byte: for three bytes that is 81 02 82, ending with the
        // high byte of the second word.
        for (unsigned k = 0; k < bc; ++k) {
            const uint16_t w = m.MbData[k / 2u];
            expect.push_back(static_cast<uint8_t>(k % 2u == 0u ? w >> 8 : w & 0xFFu));
        }
        expect = with_crc(expect);
        ASSERT_EQ(p.frame(), expect) << bc << " bytes";
        ASSERT_EQ(m.MbCRC, expect[expect.size() - 2] | (expect[expect.size() - 1] << 8)) << bc << " bytes";
        for (size_t i = expect.size(); i < sizeof p.buf; ++i) ASSERT_EQ(p.buf[i], 0xEE) << bc << " bytes, byte " << i;
    }
}

TEST_F(SlaveFraming, DeviceIdReplyCopiesObjectBytesInMemoryOrder)
{
    FramePort p;
    RS_MsgTypeDef m = reply(43, 5, {});
    // The six fields go out in this order as 0E 04 82 00 07 01, between the function byte and the
    // objects.
    m.DevId = {static_cast<MB_MEITypeDef>(14), static_cast<MB_ReadDevId>(4), 0x82, 0x00, 7, 1};
    const uint8_t objects[] = {0x06, 0x02, 'h', 'i', 0x00};
    // The objects are raw bytes laid over the data words. Sending them as words, high byte first,
    // would swap each pair on a little-endian machine and turn 06 02 into 02 06.
    std::memcpy(m.MbData, objects, sizeof objects);
    ASSERT_EQ(MB_Slave_Collect_Message(&p.h, &m, p.buf), RS_OK);
    EXPECT_EQ(p.frame(), with_crc({0x03, 0x2B, 0x0E, 0x04, 0x82, 0x00, 0x07, 0x01, 0x06, 0x02, 'h', 'i', 0x00}));
}

// With EchoResponse set, the reply is the request still lying in the buffer. The size of 6 leaves
// out the CRC, which ends up behind those bytes again, making eight.
TEST_F(SlaveFraming, EchoKeepsTheRequestBytes)
{
    FramePort p;
    p.load({0x03, 0x06, 0x00, 0x64, 0x00, 0x0A, 0x49, 0xF0});
    ASSERT_EQ(MB_Slave_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    p.h.f.EchoResponse = 1;
    p.h.f.MessageHandled = 1;
    p.h.RS_Message_Size = 6;
    p.msg.MbAddr = 0x55; // an echo does not rewrite the header
    ASSERT_EQ(MB_Slave_Collect_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.frame(), (Bytes{0x03, 0x06, 0x00, 0x64, 0x00, 0x0A, 0x49, 0xF0}));
}

// Both limits are checked from each side. A data reply allows 250 bytes: 3 + 250 + 2 = 255. A
// device identification reply has an eight-byte header, so 249 object bytes give 8 + 249 + 2 =
// 259, exactly the buffer size, and 250 would overflow it.
TEST_F(SlaveFraming, RepliesThatCannotBeBuilt)
{
    FramePort p;
    RS_MsgTypeDef data = reply(3, 251, {});
    EXPECT_EQ(MB_Slave_Collect_Message(&p.h, &data, p.buf), RS_COLLECT_MSG_ERR);
    data.ByteCnt = 250;
    EXPECT_EQ(MB_Slave_Collect_Message(&p.h, &data, p.buf), RS_OK);
    EXPECT_EQ(p.h.RS_Message_Size, 255);
    // a device-identification reply must leave room for its header and CRC
    RS_MsgTypeDef devid = reply(43, 250, {});
    EXPECT_EQ(MB_Slave_Collect_Message(&p.h, &devid, p.buf), RS_COLLECT_MSG_ERR);
    devid.ByteCnt = 249;
    EXPECT_EQ(MB_Slave_Collect_Message(&p.h, &devid, p.buf), RS_OK);
    EXPECT_EQ(p.h.RS_Message_Size, RS_MSG_SIZE_MAX);
}

} // namespace
