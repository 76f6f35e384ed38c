/*
 * I2C1 is modeled as plain register storage in the base class, and only a write to CR1 that leaves
 * SWRST set has a further effect.
 */
#include "sim/models/sim_i2c.h"

#include <cstddef>

#include "chip/i2c.h"

namespace vn::sim {

I2cModel::I2cModel(Board &board)
    : RegisterFileModel(board, "I2C1", I2C1_BASE,
                        {VN_SIM_REG(I2C_TypeDef, CR1, 0, 0xBFFB), VN_SIM_REG(I2C_TypeDef, CR2, 0, 0x1F3F),
                         VN_SIM_REG(I2C_TypeDef, OAR1, 0, 0xC3FF), VN_SIM_REG(I2C_TypeDef, OAR2, 0, 0xFF),
                         VN_SIM_REG(I2C_TypeDef, DR, 0, 0xFF), VN_SIM_REG(I2C_TypeDef, SR1, 0, 0),
                         VN_SIM_REG(I2C_TypeDef, SR2, 0, 0), VN_SIM_REG(I2C_TypeDef, CCR, 0, 0xCFFF),
                         VN_SIM_REG(I2C_TypeDef, TRISE, 0x0002, 0x3F)})
{
}

void I2cModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    (void)old_value;
    constexpr std::uint32_t kCR1 = offsetof(I2C_TypeDef, CR1);
    // Held in reset while SWRST is set.
    if (offset == kCR1 && (slot(kCR1) & I2C_CR1_SWRST)) {
        reset_registers();
        // SWRST is put back after the registers are reset, so it stays set until software clears
        // it. Other CR1 bits from the same write are dropped.
        slot(kCR1) = I2C_CR1_SWRST;
    }
}

} // namespace vn::sim
