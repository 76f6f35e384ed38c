// The shorter image of valvenode_lite: no calendar blocks, so the tables end
// earlier and input ranges reach the coils from 1201.
#include <gtest/gtest.h>

#include "modbus_data.h"

namespace {

TEST(RegisterMapLite, ImageIs1426Words)
{
    // The size is in bytes and registers are 16 bits wide, hence the division by 2.
    EXPECT_EQ(sizeof(MB_DATA) / 2, 1426u);
}

TEST(RegisterMapLite, BoundsOfTheShorterImage)
{
    // The check is on start plus quantity: 1425 + 1 reaches the image size of 1426 and passes,
    // 1425 + 2 does not, and an empty range at 1426 still fits.
    struct Case {
        uint16_t addr, qnt;
        uint8_t type;
        MB_ExceptionTypeDef expect;
    } cases[] = {
        {199, 1, MB_REG_TYPE_HOLDING, ET_NO_ERRORS},
        {200, 1, MB_REG_TYPE_HOLDING, ET_ILLEGAL_DATA_ADDRESS},
        {1425, 1, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
        {1425, 2, MB_REG_TYPE_INPUT, ET_ILLEGAL_DATA_ADDRESS},
        {1426, 0, MB_REG_TYPE_INPUT, ET_NO_ERRORS},
    };
    for (const Case &c : cases) {
        uint16_t *p = nullptr;
        EXPECT_EQ(MB_DefineRegistersAddress(&p, c.addr, c.qnt, c.type), c.expect) << c.addr << "/" << c.qnt;
    }
}

TEST(RegisterMapLite, InputAddress1201IsCoilWordZero)
{
    uint16_t *p = nullptr;
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1201, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.Coils.coils[0].all);
    // The holding registers follow 25 coil words: 1201 + 25 = 1226. Holding register 200 would be
    // word 1426, just past the image.
    ASSERT_EQ(MB_DefineRegistersAddress(&p, 1226, 1, MB_REG_TYPE_INPUT), ET_NO_ERRORS);
    EXPECT_EQ(p, &MB_DATA.HoldRegs.set_Temp[0]);
    uint16_t *w = nullptr, s = 0;
    // Coil 999 lies in word 62, since 62 * 16 = 992, at bit 7 of it.
    ASSERT_EQ(MB_DefineCoilsAddress(&w, 999, 1, &s, 0), ET_NO_ERRORS);
    EXPECT_EQ(w, reinterpret_cast<uint16_t *>(&MB_DATA.Coils) + 62);
}

} // namespace
