/*
 * Gives the register-file base ADC1's register table, then adjusts the stored word after a write
 * where plain storage would not act like the chip. The base keeps the values: after_write finds
 * the new one already in its slot and is handed the one before it. DR and JDR1..4 have no writable
 * bits, so they stay at 0.
 */
#include "sim/models/sim_adc.h"

#include <cstddef>

#include "chip/adc.h"

namespace vn::sim {

AdcModel::AdcModel(Board &board)
    : RegisterFileModel(board, "ADC1", ADC1_BASE,
                        {VN_SIM_REG(ADC_TypeDef, SR, 0, 0x1F), VN_SIM_REG(ADC_TypeDef, CR1, 0, 0x00CFFFFF),
                         VN_SIM_REG(ADC_TypeDef, CR2, 0, 0x00FFF90F), VN_SIM_REG(ADC_TypeDef, SMPR1, 0, 0x00FFFFFF),
                         VN_SIM_REG(ADC_TypeDef, SMPR2, 0, 0x3FFFFFFF), VN_SIM_REG(ADC_TypeDef, JOFR1, 0, 0xFFF),
                         VN_SIM_REG(ADC_TypeDef, JOFR2, 0, 0xFFF), VN_SIM_REG(ADC_TypeDef, JOFR3, 0, 0xFFF),
                         VN_SIM_REG(ADC_TypeDef, JOFR4, 0, 0xFFF), VN_SIM_REG(ADC_TypeDef, HTR, 0xFFF, 0xFFF),
                         VN_SIM_REG(ADC_TypeDef, LTR, 0, 0xFFF), VN_SIM_REG(ADC_TypeDef, SQR1, 0, 0x00FFFFFF),
                         VN_SIM_REG(ADC_TypeDef, SQR2, 0, 0x3FFFFFFF), VN_SIM_REG(ADC_TypeDef, SQR3, 0, 0x3FFFFFFF),
                         VN_SIM_REG(ADC_TypeDef, JSQR, 0, 0x003FFFFF), VN_SIM_REG(ADC_TypeDef, JDR1, 0, 0),
                         VN_SIM_REG(ADC_TypeDef, JDR2, 0, 0), VN_SIM_REG(ADC_TypeDef, JDR3, 0, 0),
                         VN_SIM_REG(ADC_TypeDef, JDR4, 0, 0), VN_SIM_REG(ADC_TypeDef, DR, 0, 0)})
{
}

void AdcModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    if (offset == offsetof(ADC_TypeDef, SR)) {
        // A flag stays set only if it was set before and 1 was written to it: 0x12 with 0x1D
        // written leaves 0x10. Starting from 0, no write can raise one.
        slot(offset) &= old_value; // status flags clear by writing 0
    } else if (offset == offsetof(ADC_TypeDef, CR2)) {
        // Calibration and its reset finish at once; no conversion is started.
        slot(offset) &= ~(ADC_CR2_CAL | ADC_CR2_RSTCAL | ADC_CR2_JSWSTART | ADC_CR2_SWSTART);
    }
}

} // namespace vn::sim
