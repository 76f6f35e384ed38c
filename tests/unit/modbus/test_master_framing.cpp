// Master framing: request encoding from a record, response decoding into
// it, and the bounds that keep decoding inside the buffer and data area.
#include "mb_test_support.h"

#include "modbus_master.h"

using namespace mbtest;

namespace {

// Takes a raw byte as function code so that exception codes such as 0x83 can be passed as well.
// Everything not given here is zero.
RS_MsgTypeDef request(uint8_t addr, uint8_t fc, uint16_t start, uint16_t qnt)
{
    RS_MsgTypeDef m{};
    m.MbAddr = addr;
    m.FuncCode = static_cast<MB_FunctonTypeDef>(fc);
    m.Addr = start;
    m.Qnt = qnt;
    return m;
}

TEST(MasterFraming, RequestFrames)
{
    // The diagnostics words are held in host order and encoded high byte first, so 0x1234 goes out
    // as 12 34. This differs from the write request below, whose data bytes are sent just as they
    // lie in memory.
    RS_MsgTypeDef diag = request(3, 8, 0, 0);
    diag.MbData[0] = 0x000B;
    diag.MbData[1] = 0x1234;
    RS_MsgTypeDef devid = request(3, 43, 0, 0);
    devid.DevId.MEI_Type = MEI_DEVICE_IDENTIFICATIONS;
    devid.DevId.ReadDevId = RID_BASIC_IDENTIFICATIONS;
    devid.DevId.NextObjId = 2;
    RS_MsgTypeDef write = request(3, 16, 100, 2);
    // The byte count is sent as given in the record, so it must match the quantity: two registers,
    // four bytes.
    write.ByteCnt = 4;
    const uint8_t wire[] = {0x00, 0x14, 0x00, 0x0A}; // data area holds wire order
    std::memcpy(write.MbData, wire, sizeof wire);

    // The exception row shows that a code with bit 7 set is encoded as address, function and CRC
    // alone; start and quantity are dropped. In the write single row the quantity field carries
    // the register value, here 10.
    struct Case {
        const char *what;
        RS_MsgTypeDef msg;
        Bytes expect;
    } cases[] = {
        {"read holding", request(3, 3, 0, 2), {0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC5, 0xE9}},
        {"exception code only", request(3, 0x83, 0x1234, 5), {0x03, 0x83, 0x40, 0xE1}},
        {"diagnostics", diag, with_crc({0x03, 0x08, 0x00, 0x0B, 0x12, 0x34})},
        {"device identification", devid, with_crc({0x03, 0x2B, 0x0E, 0x01, 0x02})},
        {"write multiple", write, with_crc({0x03, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0x00, 0x14, 0x00, 0x0A})},
        {"write single", request(3, 6, 100, 10), {0x03, 0x06, 0x00, 0x64, 0x00, 0x0A, 0x49, 0xF0}},
    };
    for (Case &c : cases) {
        FramePort p(0);
        ASSERT_EQ(MB_Master_Collect_Message(&p.h, &c.msg, p.buf), RS_OK) << c.what;
        EXPECT_EQ(p.frame(), c.expect) << c.what;
        // The stored size includes the two CRC bytes.
        EXPECT_EQ(p.h.RS_Message_Size, static_cast<int32_t>(c.expect.size())) << c.what;
    }
}

TEST(MasterFraming, WriteWithMoreThan250BytesIsNotEncoded)
{
    FramePort p(0);
    RS_MsgTypeDef m = request(3, 15, 0, 2000);
    // The limit follows from the frame: 7 header bytes, 250 data bytes and 2 CRC bytes make 259,
    // the size expected below as RS_MSG_SIZE_MAX. One more data byte would not fit. 250 bytes also
    // hold exactly the 2000 coils requested.
    m.ByteCnt = 251;
    EXPECT_EQ(MB_Master_Collect_Message(&p.h, &m, p.buf), RS_COLLECT_MSG_ERR);
    m.ByteCnt = 250;
    EXPECT_EQ(MB_Master_Collect_Message(&p.h, &m, p.buf), RS_OK);
    EXPECT_EQ(p.h.RS_Message_Size, RS_MSG_SIZE_MAX);
}

TEST(MasterFraming, DecodesResponses)
{
    FramePort p(0);
    // Register data arrives high byte first and is converted to host words, so 00 14 becomes 20.
    // The CRC arrives low byte first, so 19 F0 becomes 0xF019.
    p.load({0x03, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x19, 0xF0});
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.MbAddr, 3);
    EXPECT_EQ(p.msg.ByteCnt, 4);
    EXPECT_EQ(p.msg.MbData[0], 20);
    EXPECT_EQ(p.msg.MbData[1], 10);
    EXPECT_EQ(p.msg.MbCRC, 0xF019);

    // the response is not matched against the request's address
    p.load({0x05, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x7F, 0xF0});
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.MbAddr, 5);

    // Function 3 with bit 7 set marks an exception. The single byte after it is the exception
    // code, here 2.
    p.load({0x03, 0x83, 0x02, 0x61, 0x31});
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.FuncCode, FC_ERR_R_HOLD_REGS);
    EXPECT_EQ(p.msg.Except_Code, ET_ILLEGAL_DATA_ADDRESS);

    // The response to a single write echoes the request, so the written value lands in Qnt rather
    // than in the data area.
    p.load(with_crc({0x03, 0x06, 0x00, 0x64, 0x00, 0x0A}));
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.Addr, 100);
    EXPECT_EQ(p.msg.Qnt, 10);

    p.load(with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x07}));
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.MbData[0], 11);
    EXPECT_EQ(p.msg.MbData[1], 7);
}

TEST(MasterFraming, DecodesDeviceIdentificationObjects)
{
    FramePort p(0);
    // After the MEI type and read code come conformity, more-follows, next object and object
    // count, and then the objects themselves.
    p.load(with_crc({0x03, 0x2B, 0x0E, 0x01, 0x82, 0xFF, 0x02, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0x01, 0x00}));
    ASSERT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.DevId.MEI_Type, 14);
    EXPECT_EQ(p.msg.DevId.ReadDevId, 1);
    EXPECT_EQ(p.msg.DevId.Conformity, 0x82);
    EXPECT_EQ(p.msg.DevId.MoreFollows, 0xFF);
    EXPECT_EQ(p.msg.DevId.NextObjId, 2);
    EXPECT_EQ(p.msg.DevId.NumbOfObj, 2);
    // The frame carries no byte count, so the decoder has to derive it by walking the objects: 2 +
    // 3 bytes for the first and 2 + 0 for the second. They are stored as raw bytes without any
    // swapping of words.
    ASSERT_EQ(p.msg.ByteCnt, 7);
    const uint8_t expect[] = {0x00, 0x03, 'a', 'b', 'c', 0x01, 0x00};
    EXPECT_EQ(std::memcmp(p.msg.MbData, expect, sizeof expect), 0);
}

TEST(MasterFraming, EveryAlteredByteIsRefused)
{
    const Bytes good = {0x03, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x19, 0xF0};
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        // One bit is flipped in each position in turn, the CRC bytes included. At index 2 the flip
        // also changes the announced byte count from 4 to 5, so the length no longer fits the
        // data.
        bad[i] ^= 0x01;
        // A new port for each round keeps results of an earlier decode out of this one.
        FramePort p(0);
        p.load(bad);
        EXPECT_EQ(MB_Master_Parse_Message(&p.h, &p.msg, p.buf), RS_PARSE_MSG_ERR) << "byte " << i;
    }
}

// Decoding stays inside the buffer (a heap buffer of exactly its size, so
// that the sanitizers see any read past it) and inside the data area.
TEST(MasterFraming, BodiesThatWouldOverrunAreRefused)
{
    RS_HandleTypeDef h{};
    RS_MsgTypeDef msg{};
    std::vector<uint8_t> buf(RS_MSG_SIZE_MAX, 0);
    h.RS_Message_Size = RS_MSG_SIZE_MAX;

    // byte count above the 250-byte data area
    Bytes big = {0x03, 0x03, 251};
    // 3 + 251 bytes plus the CRC make 256, which still fits the 259-byte buffer, and the CRC is
    // valid. That leaves the byte count above 250 as the reason for refusal.
    big.resize(3 + 251, 0x00);
    big = with_crc(big);
    std::copy(big.begin(), big.end(), buf.begin());
    EXPECT_EQ(MB_Master_Parse_Message(&h, &msg, buf.data()), RS_PARSE_MSG_ERR);

    // objects that run past the buffer: three of 2 + 120 bytes after the header
    std::fill(buf.begin(), buf.end(), 0);
    const Bytes head = {0x03, 0x2B, 0x0E, 0x04, 0x82, 0x00, 0x03, 0x03};
    std::copy(head.begin(), head.end(), buf.begin());
    // The objects start at 8, 130 and 252. The third has its two header bytes inside the buffer,
    // but its 120 value bytes would end at 374. The condition on pos keeps the test's own writes
    // inside the buffer.
    for (int n = 0, pos = 8; n < 3 && pos + 1 < RS_MSG_SIZE_MAX; ++n, pos += 122) {
        buf[pos] = static_cast<uint8_t>(n);
        buf[pos + 1] = 120;
    }
    EXPECT_EQ(MB_Master_Parse_Message(&h, &msg, buf.data()), RS_PARSE_MSG_ERR);

    // 255 objects announced, zero bytes follow: runs to the end of the buffer
    std::fill(buf.begin(), buf.end(), 0);
    std::copy(head.begin(), head.end(), buf.begin());
    // Each pair of zero bytes reads as object 0 with length 0, so 255 of them would take 510 bytes
    // after the 8-byte header. The walk has to stop at the end of the buffer, not at the announced
    // count.
    buf[7] = 255;
    EXPECT_EQ(MB_Master_Parse_Message(&h, &msg, buf.data()), RS_PARSE_MSG_ERR);
}

} // namespace
