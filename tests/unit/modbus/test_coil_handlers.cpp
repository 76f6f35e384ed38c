// Coil handlers (01, 05, 15) and the single-coil accessors: packing between
// image words and wire bytes, and coils outside the range left alone.
#include "mb_test_support.h"

#include <array>
#include <cstring>
#include <random>

#include "modbus_coils.h"

using namespace mbtest;

namespace {

// Coil n of the 1000-coil window (the coil block, then holding registers).
bool coil(unsigned n) { return (reinterpret_cast<const uint16_t *>(&MB_DATA.Coils)[n / 16] >> (n % 16)) & 1u; }
// Writes the image directly, so a test can prepare coils without relying on the handlers it
// checks. Coil 20 is bit 4 of word 1, mask 0x0010.
void set_coil(unsigned n, bool v)
{
    uint16_t &w = reinterpret_cast<uint16_t *>(&MB_DATA.Coils)[n / 16];
    w = static_cast<uint16_t>(v ? (w | (1u << (n % 16))) : (w & ~(1u << (n % 16))));
}
// The 63 words of the coil window as a coil-by-coil write of q coils from
// coil a leaves them: coil a + i takes bit i % 8 of data byte i / 8.
std::array<uint16_t, 63> coils_written_one_by_one(unsigned a, unsigned q, const Bytes &data)
{
    std::array<uint16_t, 63> expect;
    // Starts from the image as it stands, so this has to be called before the handler under test
    // changes it. The 63 words hold 1008 bits: the 1000 coils and the 8 bits after them, which
    // lets a comparison also catch a write past the last coil.
    std::memcpy(expect.data(), &MB_DATA.Coils, sizeof expect);
    for (unsigned i = 0; i < q; ++i) {
        const unsigned n = a + i;
        const bool v = (data[i / 8] >> (i % 8)) & 1u;
        expect[n / 16] = static_cast<uint16_t>(v ? (expect[n / 16] | (1u << (n % 16)))
                                                 : (expect[n / 16] & ~(1u << (n % 16))));
    }
    return expect;
}
// Data byte k of a reply as the framing sends it.
uint8_t reply_byte(const RS_MsgTypeDef &m, unsigned k)
{
    // Even bytes sit in the high half of a word, odd ones in the low half: a word of 0x81A5 is
    // sent as 0x81, then 0xA5.
    const uint16_t w = m.MbData[k / 2];
    return static_cast<uint8_t>((k & 1u) ? (w & 0xFF) : (w >> 8));
}

class CoilHandlers : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }

    static RS_MsgTypeDef msg(uint16_t addr, uint16_t qnt, uint8_t byte_cnt = 0)
    {
        RS_MsgTypeDef m{};
        m.MbAddr = 3;
        m.Addr = addr;
        // The field has two uses: a count of coils for reads and multiple writes, and the value to
        // write for a single coil.
        m.Qnt = qnt;
        m.ByteCnt = byte_cnt;
        return m;
    }
    // request data bytes packed as the framing packs them
    static void put_bytes(RS_MsgTypeDef &m, const Bytes &data)
    {
        m.ByteCnt = static_cast<uint8_t>(data.size());
        for (size_t k = 0; k < data.size(); ++k) {
            // The even byte assigns the whole word and so clears old contents; the odd byte is
            // then merged in. The bytes must therefore go in ascending order. {0xCD, 0x01} becomes
            // 0xCD01, and an odd last byte leaves the low half 0.
            if ((k & 1u) == 0)
                m.MbData[k / 2] = static_cast<uint16_t>(data[k] << 8);
            else
                m.MbData[k / 2] = static_cast<uint16_t>(m.MbData[k / 2] | data[k]);
        }
    }
};

TEST_F(CoilHandlers, ReadRelayCoilAndConnectionBits)
{
    RS_MsgTypeDef m = msg(20, 1);
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    EXPECT_EQ(m.ByteCnt, 1);
    EXPECT_EQ(reply_byte(m, 0), 0);
    MB_DATA.Coils.coils[1].all = 0x0010; // coil 20
    // The same record is used again, which works only because the first read left its address and
    // quantity alone.
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    EXPECT_EQ(reply_byte(m, 0), 1);

    MB_DATA.Coils.status_tSens[0].all = 0xA581;
    MB_DATA.Coils.status_tSens[1].all = 0x0102;
    // Coil 128 is bit 0 of word 8, the first sensor status word. The lowest coils go out first, so
    // the word 0xA581 is sent as 0x81, then 0xA5.
    m = msg(128, 32);
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    ASSERT_EQ(m.ByteCnt, 4);
    EXPECT_EQ(reply_byte(m, 0), 0x81); // sensors 1 to 8
    EXPECT_EQ(reply_byte(m, 1), 0xA5);
    EXPECT_EQ(reply_byte(m, 2), 0x02);
    EXPECT_EQ(reply_byte(m, 3), 0x01);
}

TEST_F(CoilHandlers, ReadMasksCoilsBeyondTheRange)
{
    MB_DATA.Coils.coils[0].all = 0xFFFF;
    MB_DATA.Coils.coils[1].all = 0xFFFF;
    // The coils on both sides of the range are set as well, so a missing shift or mask would show
    // up in the reply.
    RS_MsgTypeDef m = msg(3, 13);
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    ASSERT_EQ(m.ByteCnt, 2);
    EXPECT_EQ(reply_byte(m, 0), 0xFF); // coils 3..10
    EXPECT_EQ(reply_byte(m, 1), 0x1F); // coils 11..15, bits 5..7 clear

    m = msg(7, 0);
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    EXPECT_EQ(m.ByteCnt, 1);
    EXPECT_EQ(reply_byte(m, 0), 0);
}

// Reads at every alignment and length agree with coil-by-coil packing.
TEST_F(CoilHandlers, ReadAgreesWithBitByBitPacking)
{
    std::mt19937 rng(7);
    auto *words = reinterpret_cast<uint16_t *>(&MB_DATA.Coils);
    for (unsigned i = 0; i < 63; ++i) words[i] = static_cast<uint16_t>(rng());
    // The addresses near the end probe the limit: 984 with 16 coils ends exactly at 1000 and is
    // read, with 17 it is refused; 999 allows a single coil. From coil 400 on, the bits come from
    // the holding registers.
    const uint16_t addrs[] = {0, 1, 15, 16, 17, 31, 300, 600, 984, 999};
    const uint16_t qnts[] = {1, 7, 8, 9, 15, 16, 17, 33, 100, 255};
    for (uint16_t a : addrs) {
        for (uint16_t q : qnts) {
            RS_MsgTypeDef m = msg(a, q);
            if (a + q > 1000) {
                EXPECT_EQ(MB_Process_Read_Coils(&m), 0);
                EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
                continue;
            }
            ASSERT_EQ(MB_Process_Read_Coils(&m), 1) << a << "/" << q;
            ASSERT_EQ(m.ByteCnt, (q + 7) / 8);
            for (unsigned k = 0; k < m.ByteCnt; ++k) {
                uint8_t expect = 0;
                // Stops at the quantity, so the spare bits of the last byte are expected to be 0.
                for (unsigned b = 0; b < 8 && 8 * k + b < q; ++b)
                    expect = static_cast<uint8_t>(expect | (coil(a + 8 * k + b) << b));
                ASSERT_EQ(reply_byte(m, k), expect) << a << "/" << q << " byte " << k;
            }
        }
    }
    RS_MsgTypeDef m = msg(0, 1000);
    ASSERT_EQ(MB_Process_Read_Coils(&m), 1);
    EXPECT_EQ(m.ByteCnt, 125);
}

TEST_F(CoilHandlers, WriteSingle)
{
    struct Case {
        uint16_t addr, value;
        // 1 means the handler accepted the request, 0 that it refused it and left the reason in
        // Except_Code.
        uint8_t result;
        MB_ExceptionTypeDef ex;
    } cases[] = {
        {20, 0xFF00, 1, ET_NO_ERRORS},          {20, 0x0001, 0, ET_ILLEGAL_DATA_VALUE},
        {999, 0xFF00, 1, ET_NO_ERRORS},         {1000, 0xFF00, 0, ET_ILLEGAL_DATA_ADDRESS},
        {5000, 0x1234, 0, ET_ILLEGAL_DATA_VALUE}, // value tested before the address
    };
    for (const Case &c : cases) {
        RS_MsgTypeDef m = msg(c.addr, c.value);
        EXPECT_EQ(MB_Process_Write_Single_Coil(&m), c.result) << c.addr;
        EXPECT_EQ(m.Except_Code, c.ex) << c.addr;
    }
    // Only coil 20 is set in this word: the refused value 0x0001 neither cleared it nor touched
    // its neighbours.
    EXPECT_EQ(MB_DATA.Coils.coils[1].all, 0x0010);
    // coil 999 is bit 7 of holding register 37
    EXPECT_EQ(reinterpret_cast<const uint16_t *>(&MB_DATA.HoldRegs)[37], 0x0080);

    RS_MsgTypeDef off = msg(20, 0x0000);
    ASSERT_EQ(MB_Process_Write_Single_Coil(&off), 1);
    EXPECT_EQ(MB_DATA.Coils.coils[1].all, 0);

    RS_MsgTypeDef on = msg(400, 0xFF00);
    ASSERT_EQ(MB_Process_Write_Single_Coil(&on), 1);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 1); // coil 400 is bit 0 of holding register 0
}

TEST_F(CoilHandlers, WriteMultipleTouchesOnlyItsRange)
{
    MB_DATA.Coils.coils[1].all = 0x0000;
    // Coils 16, 19 and 30 lie outside the range 20 to 29 and must survive. Coils 21 and 24 lie
    // inside it and must be cleared, which shows that zeros in the data are written too.
    set_coil(16, true);
    set_coil(19, true);
    set_coil(30, true);
    set_coil(21, true);
    set_coil(24, true);
    RS_MsgTypeDef m = msg(20, 10);
    // 0xCD has bits 0, 2, 3, 6 and 7 set, for coils 20, 22, 23, 26 and 27. Bit 0 of 0x01 is coil
    // 28, and its bit 1 clears coil 29.
    put_bytes(m, {0xCD, 0x01});
    ASSERT_EQ(MB_Process_Write_Miltuple_Coils(&m), 1);
    for (unsigned c : {20u, 22u, 23u, 26u, 27u, 28u}) EXPECT_TRUE(coil(c)) << c;
    for (unsigned c : {21u, 24u, 25u, 29u}) EXPECT_FALSE(coil(c)) << c;
    EXPECT_TRUE(coil(16));
    EXPECT_FALSE(coil(17));
    EXPECT_TRUE(coil(19));
    EXPECT_TRUE(coil(30));
    EXPECT_FALSE(coil(31));

    // Ten coils need two data bytes, so a byte count of 1 does not match the quantity and is
    // refused.
    RS_MsgTypeDef short_count = msg(20, 10);
    put_bytes(short_count, {0xFF});
    EXPECT_EQ(MB_Process_Write_Miltuple_Coils(&short_count), 0);
    EXPECT_EQ(short_count.Except_Code, ET_ILLEGAL_DATA_VALUE);

    const uint16_t before = MB_DATA.Coils.coils[1].all;
    RS_MsgTypeDef none = msg(20, 0);
    // A quantity of 0 is accepted even with a data byte present. The byte is all ones, so any coil
    // written from it would change the word.
    put_bytes(none, {0xFF});
    EXPECT_EQ(MB_Process_Write_Miltuple_Coils(&none), 1);
    EXPECT_EQ(MB_DATA.Coils.coils[1].all, before);
}

// Writes at every alignment across word boundaries agree with coil-by-coil
// writes and leave the neighbours alone.
TEST_F(CoilHandlers, WriteAgreesWithBitByBitWrites)
{
    std::mt19937 rng(11);
    // Address 390 with 11 or more coils runs across coil 400 into the holding registers. 975 with
    // 25 coils ends exactly at 1000, while 40 coils go past it and are refused.
    const uint16_t addrs[] = {0, 5, 15, 16, 33, 390, 975};
    const uint16_t qnts[] = {1, 8, 11, 16, 17, 25, 40};
    for (uint16_t a : addrs) {
        for (uint16_t q : qnts) {
            Bytes data((q + 7) / 8);
            // The unused high bits of the last byte are random as well, and the handler has to
            // ignore them.
            for (auto &b : data) b = static_cast<uint8_t>(rng());
            RS_MsgTypeDef m = msg(a, q);
            put_bytes(m, data);
            if (a + q > 1000) {
                EXPECT_EQ(MB_Process_Write_Miltuple_Coils(&m), 0);
                EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
                continue;
            }
            auto *words = reinterpret_cast<uint16_t *>(&MB_DATA.Coils);
            // The order matters: fill the image, work out the expected result from it, then run
            // the handler. The comparison covers all 63 words, so a change anywhere outside the
            // range fails too.
            for (unsigned i = 0; i < 63; ++i) words[i] = static_cast<uint16_t>(rng());
            const auto expect = coils_written_one_by_one(a, q, data);
            ASSERT_EQ(MB_Process_Write_Miltuple_Coils(&m), 1) << a << "/" << q;
            ASSERT_EQ(std::memcmp(words, expect.data(), sizeof expect), 0) << a << "/" << q;
        }
    }
}

// The largest requests at every alignment within a word: reads and writes
// agree coil by coil, whole middle words included, and a write leaves every
// coil outside its range as it was.
TEST_F(CoilHandlers, LargeRangesAtEveryAlignmentAgreeCoilByCoil)
{
    std::mt19937 rng(23);
    auto *words = reinterpret_cast<uint16_t *>(&MB_DATA.Coils);
    const uint16_t qnts[] = {15, 16, 17, 31, 32, 33, 255, 256, 257, 799, 800, 801, 983, 999, 1000};
    // Offsets 0 to 15 are all the bit positions in a word; 16 and 17 repeat the first two from the
    // second word. With 17, a quantity of 983 ends exactly at coil 1000.
    for (uint16_t a = 0; a <= 17; ++a) {
        for (uint16_t q : qnts) {
            if (a + q > 1000) continue;
            for (unsigned i = 0; i < 63; ++i) words[i] = static_cast<uint16_t>(rng());
            RS_MsgTypeDef r = msg(a, q);
            ASSERT_EQ(MB_Process_Read_Coils(&r), 1) << a << "/" << q;
            ASSERT_EQ(r.ByteCnt, (q + 7) / 8) << a << "/" << q;
            for (unsigned k = 0; k < r.ByteCnt; ++k) {
                uint8_t expect = 0;
                for (unsigned b = 0; b < 8 && 8 * k + b < q; ++b)
                    expect = static_cast<uint8_t>(expect | (coil(a + 8 * k + b) << b));
                ASSERT_EQ(reply_byte(r, k), expect) << "read " << a << "/" << q << " byte " << k;
            }

            if ((q + 7) / 8 > 250) continue; // no write carries more data bytes
            Bytes data((q + 7) / 8);
            for (auto &b : data) b = static_cast<uint8_t>(rng());
            RS_MsgTypeDef w = msg(a, q);
            put_bytes(w, data);
            // Taken after the read above, from the same random image the write is about to change.
            const auto expect = coils_written_one_by_one(a, q, data);
            ASSERT_EQ(MB_Process_Write_Miltuple_Coils(&w), 1) << a << "/" << q;
            ASSERT_EQ(std::memcmp(words, expect.data(), sizeof expect), 0) << "write " << a << "/" << q;
        }
    }
}

// A quantity of 0 reads as one byte of nothing.
TEST_F(CoilHandlers, ReadOfNoCoilIsOneZeroByte)
{
    auto *words = reinterpret_cast<uint16_t *>(&MB_DATA.Coils);
    // Every coil is set, so one that leaked into the reply would make it nonzero.
    for (unsigned i = 0; i < 63; ++i) words[i] = 0xFFFF;
    for (uint16_t a : {0, 5, 16, 999}) {
        RS_MsgTypeDef r = msg(a, 0);
        // Stale data in the record: the handler has to clear the reply byte itself, not just set
        // the count to 1.
        r.MbData[0] = 0xABCD;
        ASSERT_EQ(MB_Process_Read_Coils(&r), 1) << a;
        EXPECT_EQ(r.ByteCnt, 1) << a;
        EXPECT_EQ(reply_byte(r, 0), 0) << a;
    }
}

TEST_F(CoilHandlers, Accessors)
{
    vn::sim::Board board{vn::sim::Board::Options{}}; // the write masks interrupts around its update
    EXPECT_EQ(MB_Coil_Write_Global(20, TOOGLE_COIL), ET_NO_ERRORS);
    EXPECT_TRUE(coil(20));
    // The exception pointer is optional here. Coil 20 is bit 4 of its word, so its weight is 1 <<
    // 4 = 16.
    EXPECT_EQ(MB_Coil_Read_Global(20, nullptr), 16); // the bit's weight, not 1
    EXPECT_EQ(MB_Coil_Write_Global(20, TOOGLE_COIL), ET_NO_ERRORS);
    EXPECT_FALSE(coil(20));
    EXPECT_EQ(MB_Coil_Write_Global(21, SET_COIL), ET_NO_ERRORS);
    // A value that matches none of the three operations is not reported as an error and leaves the
    // coil as it was, here still set.
    EXPECT_EQ(MB_Coil_Write_Global(21, static_cast<MB_CoilsOpTypeDef>(3)), ET_NO_ERRORS);
    EXPECT_TRUE(coil(21));
    EXPECT_EQ(MB_Coil_Write_Global(21, RESET_COIL), ET_NO_ERRORS);
    EXPECT_FALSE(coil(21));
    EXPECT_FALSE(board.cpu().primask()) << "interrupts unmasked again";

    MB_ExceptionTypeDef ex = ET_NO_ERRORS;
    EXPECT_EQ(MB_Coil_Write_Global(1000, SET_COIL), ET_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(MB_Coil_Read_Global(1000, &ex), 0);
    EXPECT_EQ(ex, ET_ILLEGAL_DATA_ADDRESS);
    set_coil(999, true);
    // Coil 999 is the last valid one: 999 % 16 = 7, so its weight is 0x80. ex still holds the
    // address error from the read before, so this also checks that a successful read overwrites
    // it.
    EXPECT_EQ(MB_Coil_Read_Global(999, &ex), 0x80);
    EXPECT_EQ(ex, ET_NO_ERRORS);
}

} // namespace
