// Shared rig of the clock, flash and backup-domain tests: the node's board,
// the millisecond tick for the peripheral layer's time-outs, and the
// firmware's own clock set-up (SystemClock_Config). The firmware's
// Error_Handler stops the node for good; here it throws, so a test sees
// where a set-up gave up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "board_rig.h"
#include "vn_hal.h"

extern "C" void SystemClock_Config(void);

namespace clockmem_test {

using vn::sim::Board;
using vn::sim::kMs;
using vn::sim::kSecond;
using vn::sim::kUs;
using vn::sim::Time;

// Thrown by the test program's Error_Handler.
struct ErrorHandlerCalled {};

inline vn::sim::BoardDescription options_with_crystal(bool crystal)
{
    vn::sim::BoardDescription d;
    d.crystal = crystal;
    return d;
}

struct ClockRig : vn::test::BoardRig {
    explicit ClockRig(const vn::sim::BoardDescription &d = {}) : BoardRig(d)
    {
        reset_hal_globals();
        start_tick();
    }
    ~ClockRig() { reset_hal_globals(); }

    static void reset_hal_globals()
    {
        uwTick = 0;
        uwTickPrio = 16;
        uwTickFreq = HAL_TICK_FREQ_DEFAULT;
        SystemCoreClock = 8'000'000;
    }

    vn::sim::RccModel &rcc() { return *chip.rcc; }
    vn::sim::FlashModel &flash() { return *chip.flash; }
    vn::sim::BkpModel &bkp() { return *chip.bkp; }
    vn::sim::RtcModel &rtc() { return *chip.rtc; }
    vn::sim::PwrModel &pwr() { return *chip.pwr; }

    // Lets virtual time pass with the core idle. Long spans go without the
    // millisecond events; the tick count is brought forward afterwards.
    void idle(Time span)
    {
        const Time end = board.now() + span;
        if (span <= 2 * kSecond) {
            board.advance_to(end);
            return;
        }
        stop_tick();
        const Time start = board.now();
        board.advance_to(end);
        uwTick = uwTick + static_cast<std::uint32_t>((end - start) / kMs);
        start_tick();
    }
};

// The node's clock tree, set up by the firmware's own SystemClock_Config:
// 8 MHz crystal, PLL x9 = 72 MHz, APB1 /2, APB2 /1, two wait states, LSI
// for the RTC, ADC at APB2 / 6. False when the set-up gave up.
inline bool configure_node_clocks()
{
    try {
        SystemClock_Config();
        return true;
    } catch (const ErrorHandlerCalled &) {
        return false;
    }
}

} // namespace clockmem_test
