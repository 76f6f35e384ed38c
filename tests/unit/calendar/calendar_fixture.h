// Rig of the calendar, record-ring and lamp tests: the clock-and-memory board
// of the peripheral-layer tests (with its millisecond tick) and the node's
// clock tree. A reset of the node is a new board that keeps what the chip
// keeps: the backup domain and the flash, carried over as the runner's state
// file carries them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "rtc.h"
#include "test_clock_fixture.h"

namespace calendar_test {

using clockmem_test::ClockRig;
using vn::sim::kMs;
using vn::sim::kSecond;
using vn::sim::kUs;
using vn::sim::Time;

// Thrown by the test's Error_Handler, which must not return.
struct ErrorHandlerCalled {};

// What survives a reset: backup domain and flash.
struct Kept {
    nlohmann::json backup;
    nlohmann::json flash;
};

struct NodeRig : ClockRig {
    // A powered-up node: firmware globals zero, then what was kept loaded
    // into the backup domain and the flash, then the clock tree.
    explicit NodeRig(const Kept *kept = nullptr)
    {
        hrtc = RTC_HandleTypeDef{};
        if (kept) {
            vn::sim::load_backup_domain(board, kept->backup);
            vn::sim::load_flash(board, kept->flash);
        }
        const clockmem_test::BootResult r = clockmem_test::configure_node_clocks();
        EXPECT_EQ(r.osc, HAL_OK);
        EXPECT_EQ(r.clk, HAL_OK);
        EXPECT_EQ(r.periph, HAL_OK);
    }

    Kept keep() { return Kept{vn::sim::save_backup_domain(board), vn::sim::save_flash(board)}; }
    std::uint16_t dr(unsigned n) { return bkp().dr(n); }
    // The RTC clock stops (internal low-speed oscillator off).
    void stop_rtc_clock() { RCC->CSR = RCC->CSR & ~RCC_CSR_LSION; }
};

inline RTC_CalendarTypeDef calendar_now()
{
    RTC_CalendarTypeDef c{};
    EXPECT_EQ(RTC_CalendarGet(&c), HAL_OK);
    return c;
}

} // namespace calendar_test
