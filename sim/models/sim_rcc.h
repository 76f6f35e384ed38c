// RCC: oscillators with their start-up times, the PLL, the system clock
// switch, bus prescalers, clock enables and the backup-domain control
// register (RCC_BDCR). Every write that changes a frequency republishes the
// board's clocks. Host only.
#pragma once

#include <cstdint>

#include "sim/core/sim_board.h"

namespace vn::sim {

class PwrModel;
class BkpModel;
class RtcModel;

class RccModel : public Peripheral {
public:
    struct Config {
        bool crystal = true;           // the 8 MHz crystal (HSE) is fitted
        std::uint32_t lsi_hz = 40'000; // the internal low-speed oscillator as this board's part has it
        bool backup_battery = true;    // RCC_BDCR is in the battery-backed domain
    };
    static constexpr std::uint32_t kHseHz = 8'000'000;
    static constexpr std::uint32_t kHsiHz = 8'000'000;
    // Start-up and lock times of the oscillators and the PLL.
    static constexpr Time kHseStartup = 1 * kMs;
    static constexpr Time kHsiStartup = 2 * kUs;
    static constexpr Time kLsiStartup = 85 * kUs;
    static constexpr Time kPllLock = 200 * kUs;

    // BDCR writes need PWR's backup access; a backup-domain reset (BDRST)
    // also resets BKP and the RTC.
    RccModel(Board &board, const Config &config, PwrModel &pwr, BkpModel &bkp, RtcModel &rtc);
    // The board lost its power with no battery on VBAT: the backup domain
    // (BDCR, BKP, the RTC) starts again from its reset values.
    void backup_power_lost() { reset_backup_domain(); }

    // Register content as the core would read it (offset in the block).
    std::uint32_t reg(std::uint32_t offset) const;
    // Frequencies that follow from the registers now.
    Clocks compute() const;
    std::uint32_t bdcr() const { return bdcr_; }

    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;
    void reset() override;

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return reg(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override { return reg(offset); }
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    bool sysclk_is(std::uint32_t src) const;
    bool pll_is_sysclk() const { return sysclk_is(2); }
    bool hse_in_use() const;
    bool hsi_in_use() const;
    bool hse_ready() const;
    bool hsi_ready() const;
    bool pll_ready() const;
    bool pll_source_ready() const;
    bool source_ready(std::uint32_t sw) const;

    void write_cr(std::uint32_t value);
    void write_cfgr(std::uint32_t value);
    void write_bdcr(std::uint32_t value);
    void write_csr(std::uint32_t value);
    void reset_backup_domain();
    void settle();  // oscillator timers, pending clock switch
    void publish(); // Clocks to the board
    void start(Timer &t, Time delay);
    void ready(std::uint32_t &reg, std::uint32_t bit);

    Config config_;
    PwrModel &pwr_;
    BkpModel &bkp_;
    RtcModel &rtc_;
    std::uint32_t cr_;
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
    std::uint32_t ahbenr_;
    std::uint32_t apb2enr_ = 0, apb1enr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_;
    std::uint32_t sw_wanted_ = 0; // SW as last written (SWS follows once ready)
    Timer hse_, hsi_, lsi_, pll_;
};

} // namespace vn::sim
