// The board's fast path for a polled counter gives, read after read, the
// value the timer model gives at the same time: back to back, with other
// work between reads, across updates, after writes to the timer and after a
// clock change.
#include <gtest/gtest.h>

#include <cstdint>

#include "board_rig.h"

namespace {

using vn::sim::kUs;

struct Tim1Rig : vn::test::BoardRig {
    Tim1Rig()
    {
        clocks(72'000'000);
        TIM1->PSC = 0;
        TIM1->ARR = 999; // an update every 1000 counts: the fast path ends at each
        TIM1->EGR = 1;
        TIM1->CR1 = 1;
    }
    void clocks(std::uint32_t tim_hz)
    {
        vn::sim::Clocks c;
        c.sysclk = c.hclk = c.pclk2 = c.tim_apb1 = 72'000'000;
        c.tim_apb2 = tim_hz;
        c.pclk1 = 36'000'000;
        board.set_clocks(c);
    }
    vn::sim::TimModel &tim() { return chip.timer(1); }
    // One read through the firmware's register proxy, checked against the model at that time.
    void read_and_check(int n)
    {
        for (int i = 0; i < n; ++i) {
            const std::uint32_t v = TIM1->CNT;
            ASSERT_EQ(v, tim().cnt()) << "read " << i << " at " << board.now();
        }
    }
};

TEST(PolledRegister, CounterReadsMatchTheTimerModel)
{
    Tim1Rig rig;
    const std::uint64_t before = rig.board.polled_reads();
    rig.read_and_check(5000); // back to back across some 80 updates
    EXPECT_GT(rig.board.polled_reads(), before + 4000) << "the fast path answered most reads";

    for (int i = 0; i < 200; ++i) { // other accesses and idle time between reads
        rig.read_and_check(3);
        __NOP();
        const std::uint32_t sr = TIM1->SR;
        (void)sr;
        rig.board.advance_to(rig.board.now() + 7 * kUs + static_cast<std::uint64_t>(i));
    }

    TIM1->CNT = 500; // a write restarts the phase
    rig.read_and_check(100);
    TIM1->PSC = 3;
    TIM1->EGR = 1; // the new prescaler in force at once
    rig.read_and_check(2000);

    rig.clocks(36'000'000); // the timer clock halves
    rig.read_and_check(2000);

    // An event due between two reads runs at its time; the reads around it stay exact.
    vn::sim::Timer t(rig.board.events(), [] {});
    t.at(rig.board.now() + 1 * kUs);
    rig.read_and_check(50);

    TIM1->CR1 = 0; // stopped: the count stays
    const std::uint32_t held = TIM1->CNT;
    rig.board.advance_to(rig.board.now() + 100 * kUs);
    EXPECT_EQ(static_cast<std::uint32_t>(TIM1->CNT), held);
}

} // namespace
