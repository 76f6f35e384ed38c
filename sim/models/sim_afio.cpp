/*
 * Keeps AFIO's registers as stored words, except for the debug-port field of MAPR, which lives
 * apart in swj_ because firmware cannot read it back. write_word splits a MAPR store into remap
 * bits and that code, mapr() joins the two again for peeks, and read_word leaves the code out for
 * the firmware. The remap getters and debug_port_owns answer from this stored state.
 */
#include "sim/models/sim_afio.h"

#include <cstddef>

#include "chip/gpio.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kEVCR = offsetof(AFIO_TypeDef, EVCR), kMAPR = offsetof(AFIO_TypeDef, MAPR),
                        kEXTICR1 = offsetof(AFIO_TypeDef, EXTICR), kEXTICR4 = kEXTICR1 + 12,
                        kMAPR2 = offsetof(AFIO_TypeDef, MAPR2);
constexpr std::uint32_t kMaprBits = 0x001FFFFFu; // the remap fields
} // namespace

AfioModel::AfioModel(Board &board) : Peripheral(board, "AFIO", AFIO_BASE, 0x400) {}

std::uint32_t AfioModel::mapr() const
{
    // With code 2 in force and only the USART1 remap (0x4) set, this gives 0x02000004.
    return (mapr_ & ~AFIO_MAPR_SWJ_CFG) | (static_cast<std::uint32_t>(swj_) << AFIO_MAPR_SWJ_CFG_Pos);
}
bool AfioModel::remapped_usart1() const { return (mapr_ & AFIO_MAPR_USART1_REMAP) != 0; }
bool AfioModel::remapped_i2c1() const { return (mapr_ & AFIO_MAPR_I2C1_REMAP) != 0; }
bool AfioModel::remapped_spi1() const { return (mapr_ & AFIO_MAPR_SPI1_REMAP) != 0; }

std::uint32_t AfioModel::read_word(std::uint32_t offset)
{
    return offset == kMAPR ? mapr_ : peek_word(offset); // SWJ_CFG reads as 0
}

std::uint32_t AfioModel::peek_word(std::uint32_t offset) const
{
    if (offset == kEVCR) return evcr_;
    if (offset == kMAPR) return mapr();
    if (offset >= kEXTICR1 && offset <= kEXTICR4) return exticr_[(offset - kEXTICR1) / 4];
    if (offset == kMAPR2) return mapr2_;
    return 0;
}

void AfioModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    if (offset == kEVCR) {
        evcr_ = v & 0xFFu;
    } else if (offset == kMAPR) {
        mapr_ = v & kMaprBits;
        // A narrow store that misses the SWJ_CFG byte merges in the code in
        // force (peek_word), so only a store that reaches it changes it.
        const int code = static_cast<int>((v & AFIO_MAPR_SWJ_CFG) >> AFIO_MAPR_SWJ_CFG_Pos);
        // Firmware that reads MAPR, changes a remap bit and writes the word back stores code 0,
        // because the field read as 0. That brings full SWJ back unless it puts the code in again.
        if (code == 0 || code == 1 || code == 2 || code == 4) swj_ = code; // other codes: no effect
    } else if (offset >= kEXTICR1 && offset <= kEXTICR4) {
        exticr_[(offset - kEXTICR1) / 4] = v & 0xFFFFu;
    } else if (offset == kMAPR2) {
        mapr2_ = v;
    }
}

// Port 0 is GPIOA and port 1 is GPIOB. Code 1 frees only PB4; code 2 also frees PA15 and PB3 but
// keeps PA13 and PA14; code 4 frees all five.
bool AfioModel::debug_port_owns(int port, int pin) const
{
    const bool sw = swj_ != 4;                // PA13 SWDIO, PA14 SWCLK
    const bool jtag = swj_ == 0 || swj_ == 1; // PA15 JTDI, PB3 JTDO
    const bool njtrst = swj_ == 0;            // PB4 NJTRST
    if (port == 0 && (pin == 13 || pin == 14)) return sw;
    if ((port == 0 && pin == 15) || (port == 1 && pin == 3)) return jtag;
    if (port == 1 && pin == 4) return njtrst;
    return false;
}

void AfioModel::report(nlohmann::json &report) const
{
    report["remap"] = {{"USART1", remapped_usart1()}, {"I2C1", remapped_i2c1()}, {"SPI1", remapped_spi1()},
                       {"SWJ_CFG", swj_}};
}

void AfioModel::reset()
{
    evcr_ = mapr_ = mapr2_ = 0;
    exticr_.fill(0);
    swj_ = 0; // full SWJ again
}

} // namespace vn::sim
