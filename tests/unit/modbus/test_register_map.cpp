// Address resolution over the data image: bounds, exception codes and the
// flat continuation of ranges into the blocks that follow.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "modbus_data.h"

namespace {

// GoogleTest accepts only letters, digits and underscores in parameter names, so other characters
// become underscores: "no 16-bit wrap" turns into no_16_bit_wrap. Two descriptions in one table
// must not become equal this way, because names have to be unique. The cast is needed because
// isalnum is undefined for negative char values.
template <typename Info>
std::string case_name(const Info &info)
{
    std::string n;
    for (const char *c = info.param.what; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
}

// `type` is a plain byte rather than an enum so that rows can pass register types that do not
// exist.
struct RegCase {
    const char *what;
    uint16_t addr, qnt;
    uint8_t type;
    MB_ExceptionTypeDef expect;
};

// The image has 1444 words seen from the input base and the holding block 209. A range passes when
// start plus quantity does not exceed that limit, so 1443 + 1 is accepted and 1443 + 2 is not, and
// an empty range may sit exactly at the end. The quantity limit is tested before the type, and the
// type before the address.
const RegCase kRegCases[] = {
    {"num_Tsens", 1200, 1, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
    {"first ROM code", 1000, 4, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
    {"last word of the image as input", 1443, 1, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
    {"past the image as input", 1443, 2, MB_REG_TYPE_INPUT, ET_ILLEGAL_DATA_ADDRESS},
    {"empty range at the end", 1444, 0, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
    {"empty range past the end", 1445, 0, MB_REG_TYPE_INPUT, ET_ILLEGAL_DATA_ADDRESS},
    {"last holding register", 208, 1, MB_REG_TYPE_HOLDING, ET_NO_ERRORS},
    {"past the holding block", 209, 1, MB_REG_TYPE_HOLDING, ET_ILLEGAL_DATA_ADDRESS},
    {"calendar plus one", 200, 10, MB_REG_TYPE_HOLDING, ET_ILLEGAL_DATA_ADDRESS},
    {"126 registers", 0, 126, MB_REG_TYPE_INPUT, ET_ILLEGAL_DATA_VALUE},
    {"126 registers beat a bad type", 0, 126, 7, ET_ILLEGAL_DATA_VALUE},
    {"bad register type", 0, 1, 2, ET_ILLEGAL_FUNCTION},
    {"no 16-bit wrap", 65535, 125, MB_REG_TYPE_INPUT, ET_ILLEGAL_DATA_ADDRESS},
    {"125 registers", 0, 125, MB_REG_TYPE_HOLDING, ET_NO_ERRORS},
};

class RegisterMap : public ::testing::TestWithParam<RegCase> {};

TEST_P(RegisterMap, ResolvesOrRefuses)
{
    const RegCase &c = GetParam();
    // An address no register can have. It is only compared, never dereferenced, and shows whether
    // the function wrote to its out-parameter.
    uint16_t *sentinel = reinterpret_cast<uint16_t *>(0x1);
    uint16_t *p = sentinel;
    EXPECT_EQ(MB_DefineRegistersAddress(&p, c.addr, c.qnt, c.type), c.expect) << c.what;
    if (c.expect != ET_NO_ERRORS) {
        EXPECT_EQ(p, sentinel) << c.what << ": out-parameter must stay untouched";
    } else {
        // An accepted address is a plain word offset from the start of its block, even when it
        // runs into the blocks behind it.
        uint16_t *block = c.type == MB_REG_TYPE_INPUT ? reinterpret_cast<uint16_t *>(&MB_DATA.InRegs)
                                                      : reinterpret_cast<uint16_t *>(&MB_DATA.HoldRegs);
        EXPECT_EQ(p, block + c.addr) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, RegisterMap, ::testing::ValuesIn(kRegCases), case_name<::testing::TestParamInfo<RegCase>>);

// Pins the layout seen through input addresses: the calendar starts at 1201, coils fill 1210 to
// 1234 and holding registers 1235 to 1443. Adding or removing a member in any block moves the
// later ones, and the addresses used by masters with them.
TEST(RegisterMapLayout, InputRangesRunOnIntoCoilsAndHoldingRegisters)
{
    uint16_t *p = nullptr;
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1200, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.InRegs.num_Tsens);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1201, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.InRegs.rtc.hours);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1210, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.Coils.coils[0].all);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1235, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.HoldRegs.set_Temp[0]);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1443, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.HoldRegs.rtc.status);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 100, 1, MB_REG_TYPE_HOLDING), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.HoldRegs.set_hyst[0]);
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 200, 9, MB_REG_TYPE_HOLDING), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.HoldRegs.rtc.hours);
}

// `word` and `shift` are the expected place of the first coil: its address divided by 16, and the
// remainder. Coil 999 gives word 62, bit 7. Refused rows leave both at 0 and they are not
// compared.
struct CoilCase {
    const char *what;
    uint16_t addr, qnt;
    MB_ExceptionTypeDef expect;
    uint16_t word, shift;
};

// Two limits apply in order. More than 2000 coils is an illegal value; up to 2000 the range must
// also end within the 1000-coil window, or it is an illegal address. The last row would wrap to 1
// in 16-bit arithmetic.
const CoilCase kCoilCases[] = {
    {"last coil of the window", 999, 1, ET_NO_ERRORS, 62, 7},
    {"past the window", 1000, 1, ET_ILLEGAL_DATA_ADDRESS, 0, 0},
    {"the whole window", 0, 1000, ET_NO_ERRORS, 0, 0},
    {"one more than the window", 0, 1001, ET_ILLEGAL_DATA_ADDRESS, 0, 0},
    {"2000 coils end in the window check", 0, 2000, ET_ILLEGAL_DATA_ADDRESS, 0, 0},
    {"2001 coils", 0, 2001, ET_ILLEGAL_DATA_VALUE, 0, 0},
    {"relay coil", 20, 1, ET_NO_ERRORS, 1, 4},
    {"command word", 385, 1, ET_NO_ERRORS, 24, 1},
    {"no 16-bit wrap", 65535, 2, ET_ILLEGAL_DATA_ADDRESS, 0, 0},
};

class CoilMap : public ::testing::TestWithParam<CoilCase> {};

TEST_P(CoilMap, ResolvesOrRefuses)
{
    const CoilCase &c = GetParam();
    uint16_t *sentinel = reinterpret_cast<uint16_t *>(0x1);
    uint16_t *p = sentinel;
    // Outside the valid shifts 0 to 15, so an untouched value cannot be mistaken for a result.
    uint16_t shift = 0xBEEF;
    EXPECT_EQ(MB_DefineCoilsAddress(&p, c.addr, c.qnt, &shift, 1), c.expect) << c.what;
    if (c.expect == ET_NO_ERRORS) {
        EXPECT_EQ(p, reinterpret_cast<uint16_t *>(&MB_DATA.Coils) + c.word) << c.what;
        EXPECT_EQ(shift, c.shift) << c.what;
    } else {
        EXPECT_EQ(p, sentinel) << c.what;
        EXPECT_EQ(shift, 0xBEEF) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, CoilMap, ::testing::ValuesIn(kCoilCases), case_name<::testing::TestParamInfo<CoilCase>>);

TEST(RegisterMapLayout, CoilsPastTheCoilBlockAreHoldingRegisterBits)
{
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    uint16_t *w = nullptr;
    uint16_t s = 0;
    // 400 / 16 is word 25, and the coil block has only words 0 to 24. The coil is thus bit 0 of
    // the first holding register.
    ASSERT_EQ(MB_DefineCoilsAddress(&w, 400, 1, &s, 1), ET_NO_ERRORS);
    *w = static_cast<uint16_t>(*w | (1u << s)); // as a coil write does
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 1u);
    // 384 is bit 0 of word 24, so the mask 3 sets the two lowest command bits at once.
    ASSERT_EQ(MB_DefineCoilsAddress(&w, 384, 2, &s, 1), ET_NO_ERRORS);
    *w = static_cast<uint16_t>(*w | (3u << s));
    EXPECT_EQ(MB_DATA.Coils.init_param, 1u);
    EXPECT_EQ(MB_DATA.Coils.init_Tsens, 1u);
}

TEST(RegisterMapLayout, CheckUsesWideArithmetic)
{
    // The arguments are start, quantity, base and size. With base 10 and size 5 the range may end
    // at 15 at most, and a start below the base is refused.
    EXPECT_EQ(MB_Check_Address_For_Arr(10, 0, 10, 5), ET_NO_ERRORS);
    EXPECT_EQ(MB_Check_Address_For_Arr(15, 0, 10, 5), ET_NO_ERRORS);
    EXPECT_EQ(MB_Check_Address_For_Arr(16, 0, 10, 5), ET_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(MB_Check_Address_For_Arr(9, 1, 10, 5), ET_ILLEGAL_DATA_ADDRESS);
    // The sum is 131070. In 16 bits it would shrink to 65534 and pass the limit of 65535.
    EXPECT_EQ(MB_Check_Address_For_Arr(65535, 65535, 0, 65535), ET_ILLEGAL_DATA_ADDRESS);
}

} // namespace

#include "sim/core/vn_sim.h"

namespace {

// A main-loop update of coil bits runs with interrupts masked and leaves the
// mask as it found it.
TEST(CoilWordUpdate, ChangesOnlyTheGivenBitsAndRestoresTheMask)
{
    // Supplies the simulated CPU whose interrupt mask the update changes and whose state is
    // checked afterwards.
    vn::sim::Board board;
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    MB_DATA.Coils.relay_struct_on.all = 0x8001;
    // The second argument names the bits to clear and the third those to set: 0x8001 loses bit 0
    // and gains bit 8, while bit 15 is left alone.
    MB_Coil_Word_Update(&MB_DATA.Coils.relay_struct_on.all, 0x0001, 0x0100);
    EXPECT_EQ(MB_DATA.Coils.relay_struct_on.all, 0x8100);
    EXPECT_FALSE(board.cpu().primask());

    // The second half starts with interrupts already masked. An update that simply unmasked them
    // at its end would pass the first half and fail here.
    board.host_core().set_primask(true);
    MB_Coil_Word_Update(&MB_DATA.Coils.relay_struct_on.all, 0x8000, 0);
    EXPECT_EQ(MB_DATA.Coils.relay_struct_on.all, 0x0100);
    EXPECT_TRUE(board.cpu().primask()) << "a caller that had interrupts masked keeps them masked";
}

// A coil write from the slave port's interrupt that becomes due while the
// main loop updates the same word is taken after the update, not inside it.
TEST(CoilWordUpdate, InterruptDueDuringTheUpdateWaitsForIt)
{
    vn::sim::Board board;
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    // Interrupt 37 belongs to the second enable register, which covers 32 to 63, so its bit there
    // is 5.
    board.nvic().write(0x100 + 4, 1u << (37 - 32), 4); // USART1 line enabled, priority 0
    board.host_core().set_vector(37, [] { MB_DATA.Coils.relay_struct_on.all |= 0x0002; });
    // The returned value is the mask state from before and has to be handed to MB_Coils_Unlock,
    // which restores it.
    const uint32_t saved = MB_Coils_Lock();
    // The update is spelled out as separate read and write steps so that the interrupt can be made
    // due between them.
    const uint16_t read = MB_DATA.Coils.relay_struct_on.all;
    board.nvic().set_pending(37);
    board.spend_cycles(10); // the interrupt would be taken here without the lock
    // Writes back the value read before the interrupt became due. Had the handler already run, its
    // bit 1 would be overwritten here and the word would end as 0x0001.
    MB_DATA.Coils.relay_struct_on.all = static_cast<uint16_t>(read | 0x0001);
    // Restoring the mask lets the pending handler run. It now sees 0x0001 and adds its own bit.
    MB_Coils_Unlock(saved);
    EXPECT_EQ(MB_DATA.Coils.relay_struct_on.all, 0x0003) << "neither write is lost";
}

} // namespace
