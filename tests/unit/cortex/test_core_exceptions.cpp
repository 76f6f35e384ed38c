// The emulated core on small Thumb programs: exception entry and return,
// nesting by priority, PRIMASK, WFI woken by a timer, and time counted from
// instructions with the flash wait states.
#include <gtest/gtest.h>

#include "cortex_bench.h"
#include "sim/models/sim_flash.h"
#include "sim/models/sim_gpio.h"

using namespace vn;

namespace {

TEST(CortexCore, NestedInterruptsRunByPriorityAndReturnThroughTheirFrames)
{
    test::CoreBench b("nesting");
    b.run_until(1 * sim::kMs);

    const auto *events = static_cast<const std::uint8_t *>(b.core->variable("events", 6));
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(b.var("nevents"), 6u);
    // main, IRQ0 in, IRQ1 pre-empts it, IRQ0 out, IRQ2 (equal priority) after it, main again
    EXPECT_EQ(std::vector<int>(events, events + 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(b.var("frame_ok"), 1u) << "r0-r3 and r12 came back from the frame";
    EXPECT_EQ(b.var("lr_irq0"), 0xFFFFFFF9u) << "EXC_RETURN to thread mode";
    EXPECT_EQ(b.var("lr_irq1"), 0xFFFFFFF1u) << "EXC_RETURN to the pre-empted handler";
    EXPECT_EQ(b.var("ipsr_irq1"), 17u);

    EXPECT_EQ(b.core->current_exception(), 0);
    EXPECT_EQ(b.core->reg(13), 0x20005000u) << "the stack is back where it started";
    EXPECT_FALSE(b.board.cpu().in_handler());
    for (int irq = 0; irq < 3; ++irq) {
        EXPECT_FALSE(b.board.nvic().pending(irq)) << irq;
        EXPECT_FALSE(b.board.nvic().active(irq)) << irq;
        EXPECT_EQ(b.core->stats().handlers.at(16 + irq).runs, 1u) << irq;
    }
    EXPECT_LT(b.core->stats().lowest_sp, 0x20005000u - 64u) << "two frames deep at least";
}

TEST(CortexCore, MaskedInterruptWaitsForCpsieAndTheMaskedStretchIsMeasured)
{
    test::CoreBench b("primask");
    b.run_until(1 * sim::kMs);

    EXPECT_EQ(b.var("seen_masked"), 0u) << "IRQ0 ran while PRIMASK was set";
    EXPECT_EQ(b.var("seen_after"), 1u) << "IRQ0 did not run right after CPSIE";
    const auto &s = b.core->stats();
    EXPECT_EQ(s.masked_at, b.symbol("mask_here"));
    EXPECT_EQ(s.unmasked_at, b.symbol("unmask_here"));
    // CPSID, LDR, STR (2 + 2 bus), two NOPs, four loads and a store: a few tens of cycles at 8 MHz
    EXPECT_GT(s.longest_masked, 10 * sim::period_of(8'000'000));
    EXPECT_LT(s.longest_masked, 40 * sim::period_of(8'000'000));
    EXPECT_FALSE(b.board.cpu().primask());
}

TEST(CortexCore, WfiSleepsUntilTheTimerInterrupt)
{
    test::CoreBench b("wfi");
    b.run_until(10 * sim::kMs + 500 * sim::kUs);

    EXPECT_EQ(b.var("ticks"), 10u) << "one TIM2 update per millisecond";
    EXPECT_EQ(b.core->stats().handlers.at(16 + 28).runs, 10u);
    // Ten wake-ups of a dozen instructions each: the core slept, it did not spin.
    EXPECT_LT(b.core->stats().instructions, 200u);
}

TEST(CortexCore, BitBandAliasesReachSramAndPeripheralBits)
{
    test::CoreBench b("bitband");
    b.run_until(1 * sim::kMs);
    EXPECT_EQ(b.var("word"), 1u << 3);
    EXPECT_EQ(b.var("bit_read"), 1u);
    EXPECT_EQ((b.node.chip().port('C').odr() >> 13) & 1u, 1u);
}

TEST(CortexCore, HalfWordStoreIntoFlashProgramsThroughTheFlashInterface)
{
    test::CoreBench b("flash");
    b.run_until(1 * sim::kMs);
    sim::FlashModel *flash = b.node.chip().flash;
    EXPECT_EQ(flash->half_word(0x0800F000u), 0xBEEFu);
    EXPECT_EQ(b.var("readback"), 0xBEEFu) << "the program read back what it programmed";
    EXPECT_NE(b.var("status") & (1u << 2), 0u) << "PGERR: a programmed half-word is not written over";
    EXPECT_EQ(flash->stray_stores(), 0u);
}

// PC13 high, 1000 turns of SUBS/BNE, PC13 low. The model: SUBS 1 cycle, BNE
// 1, a taken branch refills the pipeline for 1 + wait states, the store 2
// and the bus 2: 2000 + 999 * (1 + ws) + 4 cycles at the 8 MHz HSI clock.
struct TimingCase {
    const char *program;
    unsigned wait_states;
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.program; }

class CortexTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(CortexTiming, LoopTimeFollowsInstructionsAndFlashWaitStates)
{
    test::CoreBench b(GetParam().program);
    std::vector<std::pair<sim::Time, int>> edges;
    b.node.chip().port('C').add_listener(13, [&edges](sim::Time t, int level) { edges.emplace_back(t, level); });
    b.run_until(5 * sim::kMs);

    // The pin drops to its latch (low) when configured, goes high, then low.
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[1].second, 1);
    EXPECT_EQ(edges[2].second, 0);
    const std::uint64_t ws = GetParam().wait_states;
    const std::uint64_t cycles = 2000 + 999 * (1 + ws) + 4;
    EXPECT_EQ(edges[2].first - edges[1].first, cycles * sim::period_of(8'000'000));
}

INSTANTIATE_TEST_SUITE_P(WaitStates, CortexTiming,
                         ::testing::Values(TimingCase{"timing_ws0", 0}, TimingCase{"timing_ws2", 2}),
                         [](const auto &info) { return std::string(info.param.program); });

} // namespace
