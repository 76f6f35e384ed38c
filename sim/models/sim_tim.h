// TIM1..TIM4 of the simulated STM32F103: up-counting time base with
// prescaler, auto-reload, update flag and update interrupt. Host only.
#pragma once

#include "sim/core/sim_board.h"

#include <array>
#include <cstdint>

namespace vn::sim {

// The counter runs from the timer kernel clock (TIM1 on APB2, TIM2..TIM4 on
// APB1) divided by PSC + 1 while CR1.CEN is set. CNT is computed from virtual
// time when it is looked at; a scheduler event exists only for an update
// that must raise the interrupt line (CEN and DIER.UIE both set).
//
// Counting: CNT runs up to ARR; one count later comes the update event: CNT
// restarts at 0, SR.UIF is set, and the buffered PSC (and ARR when CR1.ARPE
// is set) take effect. A CNT above ARR runs on to 0xFFFF and wraps to 0
// without an update. ARR = 0 holds the counter. A write of CNT restarts the
// prescaler phase. EGR.UG clears the counter and the prescaler, loads the
// buffered PSC and ARR and sets UIF. SR bits are cleared by writing 0; a 1
// leaves them. The interrupt line is UIF && DIER.UIE.
//
// Not modelled (the firmware uses none of it): down and centre-aligned
// counting, one-pulse mode, UDIS/URS, the repetition counter, slave modes,
// capture/compare channels and the TIM1 break, trigger and compare lines.
// Those registers are kept and read back.
class TimModel : public Peripheral {
public:
    // index 1..4: TIMx at its reference-manual address, with its update interrupt line
    TimModel(Board &board, int index);
    void reset() override;

    void clocks_changed() override;
    void report(nlohmann::json &report) const override;

    // ---- reports and tests ----
    std::uint32_t psc() const { return psc_; }        // as written (the buffered value)
    std::uint32_t arr() const { return arr_; }        // as written (the preload register)
    bool enabled() const { return running_; }
    bool update_irq_enabled() const { return (dier_ & 1u) != 0; }
    // At the board's current time:
    std::uint32_t active_psc();  // the prescaler in force
    std::uint32_t active_arr();  // the auto-reload value in force
    std::uint32_t cnt();
    bool uif();
    std::uint64_t updates();     // update events so far (EGR.UG included)
    int irq() const { return irq_; }
    int index() const { return index_; }

protected:
    std::uint32_t read_word(std::uint32_t offset) override;
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    std::uint32_t kernel_hz() const;
    Time tick() const; // virtual time per count
    // Counts from `from` to the next update under ARR `arr`; 0 = never.
    static std::uint64_t counts_to_update(std::uint32_t from, std::uint32_t arr);
    std::uint32_t current_cnt() const;
    void retime(); // the count period changed
    void sync()    // catch up with the board's time: updates that fell due
    {
        if (board_.now() >= next_update_) catch_up();
    }
    void catch_up();
    void rebase(); // move the anchor to the last count before now (keeps the phase)
    void update_event();
    void set_irq_line();
    void reschedule();
    void publish_cnt(); // offer CNT to the board's polled-register path

    int index_;
    int irq_;
    std::uint32_t kernel_hz_ = 0;
    Time kernel_period_ = kNever;
    Divider per_count_;          // virtual time per count
    Time next_update_ = kNever;  // when the next update falls due (kNever: none coming)

    std::uint32_t cr1_ = 0, dier_ = 0, sr_ = 0;
    std::uint32_t psc_ = 0, psc_active_ = 0;
    std::uint32_t arr_ = 0xFFFFu, arr_active_ = 0xFFFFu;
    std::array<std::uint32_t, 20> other_{}; // plain read/write registers by word index

    bool running_ = false;
    Time anchor_ = 0;                // a count boundary while running
    std::uint32_t anchor_cnt_ = 0;   // CNT at anchor_ (the frozen value while stopped)
    std::uint64_t updates_ = 0;
    bool line_ = false;
    Timer update_timer_;
};

} // namespace vn::sim
