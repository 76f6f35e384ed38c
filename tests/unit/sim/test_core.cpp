// The simulated core: time and events, interrupt priorities and nesting,
// masking, and the halt of a core that can take nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_chip.h"
#include "sim/core/vn_sim.h"

using namespace vn::sim;

namespace {

// The interrupt handlers below capture nothing and reach the log and the board through these two
// globals. SetUp renews both for each test; g_b does not own the board and is valid only while the
// fixture holds it.
std::vector<std::string> g_log;
Board *g_b = nullptr;

// Interrupt lines through the chip layer's NVIC helpers, as the firmware reaches them.
void set_prio(IRQn_Type irq, int prio) { NVIC_SetPriority(irq, static_cast<std::uint32_t>(prio)); }
void enable(IRQn_Type irq) { NVIC_EnableIRQ(irq); }
// Marks the line as pending. The tests then call spend_cycles to give the core a point at which to
// take it.
void pend(IRQn_Type irq) { NVIC_SetPendingIRQ(irq); }

constexpr IRQn_Type kUsart1 = USART1_IRQn, kTim2 = TIM2_IRQn, kTim3 = TIM3_IRQn;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        board = std::make_unique<Board>(Board::Options{});
        g_b = board.get();
        // With all four bits used for pre-emption there is no subpriority, so a line at 0 can
        // interrupt a handler at 15, while two lines at 0 cannot interrupt each other.
        NVIC_SetPriorityGrouping(3); // four pre-emption bits, as HAL_Init sets them
        for (IRQn_Type irq : {kUsart1, kTim2, kTim3}) enable(irq);
        set_prio(kUsart1, 0);
        set_prio(kTim2, 0);
        set_prio(kTim3, 15);
    }
    std::unique_ptr<Board> board;
};

} // namespace

TEST_F(CoreTest, EqualPriorityLinesRunOneAfterTheOther)
{
    board->host_core().set_vector(kUsart1, [] {
        g_log.push_back("usart1 in");
        pend(kTim2); // same priority: must wait until this handler returns
        // Time passes here with TIM2 already pending, so a core that wrongly nested equal
        // priorities would log "tim2" between "in" and "out".
        g_b->spend_cycles(100);
        g_log.push_back("usart1 out");
    });
    board->host_core().set_vector(kTim2, [] { g_log.push_back("tim2"); });
    pend(kUsart1);
    board->spend_cycles(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"usart1 in", "usart1 out", "tim2"}));
}

TEST_F(CoreTest, PriorityZeroPreemptsTheTick)
{
    board->host_core().set_vector(kTim3, [] {
        g_log.push_back("tick in");
        pend(kUsart1);
        g_b->spend_cycles(1); // a delivery point inside the tick handler
        g_log.push_back("tick out");
    });
    board->host_core().set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    pend(kTim3);
    board->spend_cycles(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"tick in", "usart1", "tick out"}));
}

TEST_F(CoreTest, MaskedInterruptsStayPendingUntilUnmasked)
{
    board->host_core().set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    // Masked before the line is pended, so there is no moment at which the handler could run
    // early.
    board->host_core().set_primask(true);
    pend(kUsart1);
    board->spend_cycles(10);
    EXPECT_TRUE(g_log.empty());
    EXPECT_TRUE(board->nvic().pending(kUsart1));
    board->host_core().set_primask(false);
    // No cycles are spent after unmasking: clearing PRIMASK must itself deliver the pending
    // interrupt.
    EXPECT_EQ(g_log, (std::vector<std::string>{"usart1"}));
}

TEST_F(CoreTest, LevelRequestRepeatsWhileHigh)
{
    // Static so that the handler can use it without a capture, and reset by hand because it keeps
    // its value if the test is repeated in one process.
    static int runs;
    runs = 0;
    board->host_core().set_vector(kUsart1, [] {
        // The handler has to lower the level itself; while it stays high, each return makes the
        // line pending again.
        if (++runs == 3) g_b->nvic().set_irq_level(kUsart1, false);
    });
    board->nvic().set_irq_level(kUsart1, true);
    board->spend_cycles(1);
    EXPECT_EQ(runs, 3);
}

TEST_F(CoreTest, EventsFireInTimeOrderAndWfiSleepsToTheNext)
{
    std::vector<Time> fired;
    board->events().post(5 * kMs, [&] { fired.push_back(board->now()); });
    board->events().post(2 * kMs, [&] { fired.push_back(board->now()); });
    board->events().post(2 * kMs, [&] { pend(kUsart1); });
    board->host_core().set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    // Sleeping moves time to 2 ms, where both events due then run and the second one pends USART1,
    // which ends the sleep. The event at 5 ms must not have fired yet.
    board->host_core().wfi();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], 2 * kMs);
    EXPECT_EQ(g_log.size(), 1u);
    board->advance_to(10 * kMs);
    ASSERT_EQ(fired.size(), 2u);
    // The callback sees its own due time as now(), not the 10 ms that advance_to was asked for.
    EXPECT_EQ(fired[1], 5 * kMs);
}

TEST_F(CoreTest, TimersCanBeMovedAndCancelled)
{
    std::vector<std::pair<int, Time>> fired;
    Timer a(board->events(), [&] { fired.emplace_back(1, board->now()); });
    Timer b(board->events(), [&] { fired.emplace_back(2, board->now()); });
    {
        Timer gone(board->events(), [&] { fired.emplace_back(3, board->now()); });
        gone.at(kMs); // destroyed while armed: never fires
    }
    a.at(kMs);
    b.at(3 * kMs);
    a.at(4 * kMs); // moved
    b.cancel();
    b.at(2 * kMs);
    board->advance_to(10 * kMs);
    // Timer 1 fires only at the time it was moved to, not at 1 ms as well, and timer 2 can be
    // armed again after a cancel.
    EXPECT_EQ(fired, (std::vector<std::pair<int, Time>>{{2, 2 * kMs}, {1, 4 * kMs}}));
    EXPECT_FALSE(a.armed());
}

TEST(EventQueue, TimersDueTogetherFireInTheOrderTheyWereArmed)
{
    EventQueue q;
    std::vector<int> order;
    // Declared after the queue and the order list, so the timers are destroyed before the things
    // they refer to.
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 50; ++i) timers.push_back(std::make_unique<Timer>(q, [&order, i] { order.push_back(i); }));
    // Armed out of index order, at interleaved times; some moved, some cancelled.
    for (int i = 49; i >= 0; --i) timers[static_cast<std::size_t>(i)]->at(Time(i % 5) * kUs);
    // Cancels the eight multiples of 7 from 0 to 49, leaving 42 timers to fire.
    for (int i = 0; i < 50; i += 7) timers[static_cast<std::size_t>(i)]->cancel();
    Time now = 0;
    while (q.run_one(kMs, now)) {
    }
    // By due time first, then by arming order, which ran from 49 down. For time 0 that gives 45,
    // 40, 30 and so on, 35 being cancelled.
    std::vector<int> expected;
    for (int t = 0; t < 5; ++t)
        for (int i = 49; i >= 0; --i)
            if (i % 5 == t && i % 7 != 0) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(q.empty());
}

TEST_F(CoreTest, SpinningWithInterruptsMaskedIsAHalt)
{
    // The statement runs in a child process, since the loop ends only when the halt handler exits.
    // The pattern is searched for in the child's stderr and stops at "0.2", so later digits of the
    // time are left open.
    EXPECT_EXIT(
        {
            board->on_halt = [](const HaltInfo &h) {
                std::fprintf(stderr, "halted: %s at %.3f\n", h.reason.c_str(), to_seconds(h.when));
                // Ends the child at once, without static destructors or exit handlers; the code 3
                // tells this exit from any other failure.
                std::_Exit(3);
            };
            board->host_core().set_primask(true);
            for (;;) board->spend_cycles(1000);
        },
        ::testing::ExitedWithCode(3), "halted: spinning with interrupts masked at 0.2");
}

TEST_F(CoreTest, SleepingWithNothingToWakeIsAHalt)
{
    // No event, timer or pending interrupt exists in this fresh board, so wfi has no time to move
    // to and must report a halt instead of waiting for ever.
    EXPECT_EXIT(
        {
            board->on_halt = [](const HaltInfo &h) {
                std::fprintf(stderr, "halted: %s\n", h.reason.c_str());
                std::_Exit(3);
            };
            board->host_core().wfi();
        },
        ::testing::ExitedWithCode(3), "halted: asleep with nothing left to wake it");
}
