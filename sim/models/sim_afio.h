// AFIO: EVCR, MAPR (remaps and the debug-port configuration), EXTICR1..4,
// MAPR2. Host only.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/sim_board.h"

namespace vn::sim {

class AfioModel : public Peripheral {
public:
    explicit AfioModel(Board &board);

    // MAPR as written, with the debug-port configuration in force in SWJ_CFG
    // (those bits are write-only on the chip and read back as 0 there).
    std::uint32_t mapr() const;
    std::uint32_t evcr() const { return evcr_; }
    std::uint32_t exticr(int i) const { return exticr_[static_cast<std::size_t>(i & 3)]; }
    std::uint32_t mapr2() const { return mapr2_; }
    bool remapped_usart1() const;
    bool remapped_i2c1() const;
    bool remapped_spi1() const;
    // SWJ_CFG in force: 0 full SWJ (reset), 1 without NJTRST, 2 serial-wire
    // only (JTAG off), 4 both off. Writes of other codes change nothing.
    int swj_cfg() const { return swj_; }
    // Whether the debug port still owns a pin (PA13/PA14 for serial wire,
    // PA15/PB3/PB4 for JTAG), so that its GPIO set-up does not reach it on the chip.
    bool debug_port_owns(int port, int pin) const;
    void report(nlohmann::json &report) const override;
    void reset() override;

protected:
    std::uint32_t read_word(std::uint32_t offset) override;
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
    int swj_ = 0;
};

} // namespace vn::sim
