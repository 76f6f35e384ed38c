// PWR: the power controller's control and status registers; what the rest
// of the board needs of it is the backup-domain write access (DBP). Host only.
#pragma once

#include <cstdint>

#include "sim/core/sim_board.h"

namespace vn::sim {

class PwrModel : public Peripheral {
public:
    explicit PwrModel(Board &board);
    // Write access to the backup domain (RCC_BDCR, BKP, RTC) enabled.
    bool dbp() const;
    void reset() override;

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return peek_word(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    std::uint32_t cr_ = 0;
    std::uint32_t csr_ = 0;
};

} // namespace vn::sim
