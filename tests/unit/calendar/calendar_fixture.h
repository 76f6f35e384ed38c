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
using clockmem_test::ErrorHandlerCalled;

// What survives a reset: the state document (backup domain and flash), as
// the runner's state file carries it.
using Kept = nlohmann::json;

struct NodeRig : ClockRig {
    // A powered-up node: firmware globals zero, then what was kept loaded
    // into the backup domain and the flash, then the clock tree.
    explicit NodeRig(const Kept *kept = nullptr)
    {
        hrtc = RTC_HandleTypeDef{};
        if (kept) node.load(*kept);
        EXPECT_TRUE(clockmem_test::configure_node_clocks());
    }

    Kept keep()
    {
        Kept k;
        node.save(k);
        return k;
    }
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
