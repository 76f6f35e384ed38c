// The RTC: a 32-bit seconds counter fed by the RTC clock through the 20-bit
// prescaler, running in virtual time while the RCC publishes a non-zero RTC
// clock (the internal low-speed oscillator at the board's own frequency, so
// a board whose oscillator is off nominal drifts as a real one does).
// Register writes go through configuration mode and take three RTC clock
// cycles to complete (RTOFF); RSF follows the next RTC clock edge. With
// BKP_RTCCR's output enabled, the second (or alarm) pulse drives the tamper
// pin PC13. The counter, prescaler and alarm are battery-backed. Host only.
#pragma once

#include <cstdint>
#include <map>

#include "sim/core/sim_board.h"
#include "sim/models/sim_gpio.h"

namespace vn::sim {

class PwrModel;

class RtcModel : public Peripheral {
public:
    // Writes need PWR's backup access; `tamper` is the pin the pulse drives.
    RtcModel(Board &board, bool backup_battery, PwrModel &pwr, PinRef tamper);
    // The RTC's core is in the backup domain; only its APB interface resets.
    void reset() override;

    void clocks_changed() override;
    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;

    std::uint32_t counter() const { return cnt_; }
    std::uint32_t prescaler() const { return prl_; }
    std::uint32_t divider() const;
    std::uint32_t alarm() const { return alr_; }
    bool running() const { return hz_ != 0; }
    bool write_in_progress() const { return write_busy_; }

    // BKP_RTCCR: the pulse output on the tamper pin (on), second pulse or alarm pulse.
    void set_output(bool on, bool second);
    void reset_domain();

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return peek_word(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    void start();
    void stop();
    void tick();
    void pulse();
    void drive(int level);
    void begin_write();
    void complete_write();
    void update_irq();
    void schedule_rsf();

    bool battery_;
    PwrModel &pwr_;
    PinRef tamper_;
    std::uint32_t crh_ = 0;
    std::uint32_t crl_ = 0; // SECF, ALRF, OWF, RSF, CNF (RTOFF from write_busy_)
    std::uint32_t prl_ = 0x8000u;
    std::uint32_t div_ = 0x8000u; // while stopped
    std::uint32_t cnt_ = 0;
    std::uint32_t alr_ = 0xFFFFFFFFu;
    std::map<std::uint32_t, std::uint16_t> staged_; // PRL/CNT/ALR halves written in configuration mode
    bool write_busy_ = false;
    bool rsf_pending_ = false;
    std::uint32_t hz_ = 0;
    Time period_ = 0;    // one RTC clock cycle
    Time next_tick_ = 0; // next counter increment while running
    Timer tick_, write_, rsf_, pulse_;
    bool output_on_ = false;     // ASOE: the pin belongs to the RTC output
    bool output_second_ = false; // ASOS: second pulse (else alarm pulse)
};

} // namespace vn::sim
