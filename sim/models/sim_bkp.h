// BKP: the backup data registers and the control of the RTC's output on the
// tamper pin (BKP_RTCCR), in the battery-backed domain. Host only.
#pragma once

#include <array>
#include <cstdint>

#include "sim/core/sim_board.h"

namespace vn::sim {

class PwrModel;
class RtcModel;

class BkpModel : public Peripheral {
public:
    static constexpr unsigned kDataRegisters = 42;

    // Writes need PWR's backup access; RTCCR drives the RTC's output.
    BkpModel(Board &board, bool backup_battery, PwrModel &pwr, RtcModel &rtc);

    // Data register n (1..42); 0 for other numbers.
    std::uint16_t dr(unsigned n) const;
    void set_dr(unsigned n, std::uint16_t value); // bypasses the write protection (tests)
    std::uint32_t rtccr() const { return rtccr_; }
    std::uint32_t cr() const { return cr_; }
    // Offset of data register n (1..42), 0 if none.
    static std::uint32_t dr_offset(unsigned n);

    void reset_domain();
    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return peek_word(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    int dr_index(std::uint32_t offset) const; // 0-based, -1 if not a data register
    void set_rtccr(std::uint32_t value);

    bool battery_;
    PwrModel &pwr_;
    RtcModel &rtc_;
    std::array<std::uint16_t, kDataRegisters> dr_{};
    std::uint32_t rtccr_ = 0, cr_ = 0, csr_ = 0;
};

} // namespace vn::sim
