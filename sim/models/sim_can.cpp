#include "sim/models/sim_can.h"

#include <cstddef>

#include "chip/can.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kMCR = offsetof(CAN_TypeDef, MCR), kMSR = offsetof(CAN_TypeDef, MSR),
                        kBTR = offsetof(CAN_TypeDef, BTR);
constexpr std::uint32_t kMcrReset = CAN_MCR_RESET;
} // namespace

CanModel::CanModel(Board &board)
    : RegisterFileModel(board, "CAN1", CAN1_BASE,
                        {VN_SIM_REG(CAN_TypeDef, MCR, 0x00010002, 0x000180FF), VN_SIM_REG(CAN_TypeDef, MSR, 0x00000C02, 0),
                         VN_SIM_REG(CAN_TypeDef, TSR, 0x1C000000, 0), VN_SIM_REG(CAN_TypeDef, RF0R, 0, 0),
                         VN_SIM_REG(CAN_TypeDef, RF1R, 0, 0), VN_SIM_REG(CAN_TypeDef, IER, 0, 0x00038F7F),
                         VN_SIM_REG(CAN_TypeDef, ESR, 0, 0x70), VN_SIM_REG(CAN_TypeDef, BTR, 0x01230000, 0xC37F03FF)})
{
}

bool CanModel::in_init_mode() const { return (reg_at(kMSR) & CAN_MSR_INAK) != 0; }

void CanModel::write_word(std::uint32_t offset, std::uint32_t value)
{
    // The bit timing can only be written in initialisation mode.
    if (offset == kBTR && !in_init_mode()) return;
    RegisterFileModel::write_word(offset, value);
}

void CanModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    (void)old_value;
    if (offset != kMCR) return;
    if (slot(kMCR) & kMcrReset) {
        reset_registers(); // master reset, back to sleep mode
        return;
    }
    // Initialisation and sleep are acknowledged at once: the bus is idle
    // (recessive), so nothing delays the change of mode.
    const std::uint32_t mcr = slot(kMCR);
    std::uint32_t msr = slot(kMSR) & ~(CAN_MSR_INAK | CAN_MSR_SLAK);
    if (mcr & CAN_MCR_INRQ) msr |= CAN_MSR_INAK;
    else if (mcr & CAN_MCR_SLEEP) msr |= CAN_MSR_SLAK;
    slot(kMSR) = msr;
}

} // namespace vn::sim
