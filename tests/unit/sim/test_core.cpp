// The simulated core: time and events, interrupt priorities and nesting,
// masking, and the halt of a core that can take nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn_sim.h"

using namespace vn::sim;

namespace {

std::vector<std::string> g_log;
Board *g_b = nullptr;

void set_prio(int irq, int prio) { g_b->nvic().write(0x400 + irq, std::uint32_t(prio) << 4, 1); }
void enable(int irq) { g_b->nvic().write(0x100 + 4 * (irq / 32), 1u << (irq % 32), 4); }
void pend(int irq) { g_b->nvic().write(0x200 + 4 * (irq / 32), 1u << (irq % 32), 4); }

constexpr int kUsart1 = 37, kTim2 = 28, kTim3 = 29;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        board = std::make_unique<Board>(Board::Options{});
        g_b = board.get();
        // four pre-emption bits, as HAL_Init sets them
        board->nvic().write(0xD0C, 0x05FA0300u, 4);
        for (int irq : {kUsart1, kTim2, kTim3}) enable(irq);
        set_prio(kUsart1, 0);
        set_prio(kTim2, 0);
        set_prio(kTim3, 15);
    }
    std::unique_ptr<Board> board;
};

} // namespace

TEST_F(CoreTest, EqualPriorityLinesRunOneAfterTheOther)
{
    board->set_vector(kUsart1, [] {
        g_log.push_back("usart1 in");
        pend(kTim2); // same priority: must wait until this handler returns
        g_b->spend_cycles(100);
        g_log.push_back("usart1 out");
    });
    board->set_vector(kTim2, [] { g_log.push_back("tim2"); });
    pend(kUsart1);
    board->spend_cycles(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"usart1 in", "usart1 out", "tim2"}));
}

TEST_F(CoreTest, PriorityZeroPreemptsTheTick)
{
    board->set_vector(kTim3, [] {
        g_log.push_back("tick in");
        pend(kUsart1);
        g_b->spend_cycles(1); // a delivery point inside the tick handler
        g_log.push_back("tick out");
    });
    board->set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    pend(kTim3);
    board->spend_cycles(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"tick in", "usart1", "tick out"}));
}

TEST_F(CoreTest, MaskedInterruptsStayPendingUntilUnmasked)
{
    board->set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    board->set_primask(true);
    pend(kUsart1);
    board->spend_cycles(10);
    EXPECT_TRUE(g_log.empty());
    EXPECT_TRUE(board->nvic().pending(kUsart1));
    board->set_primask(false);
    EXPECT_EQ(g_log, (std::vector<std::string>{"usart1"}));
}

TEST_F(CoreTest, LevelRequestRepeatsWhileHigh)
{
    static int runs;
    runs = 0;
    board->set_vector(kUsart1, [] {
        if (++runs == 3) g_b->nvic().set_irq_level(kUsart1, false);
    });
    board->nvic().set_irq_level(kUsart1, true);
    board->spend_cycles(1);
    EXPECT_EQ(runs, 3);
}

TEST_F(CoreTest, EventsFireInTimeOrderAndWfiSleepsToTheNext)
{
    std::vector<Time> fired;
    board->events().at(5 * kMs, [&] { fired.push_back(board->now()); });
    board->events().at(2 * kMs, [&] { fired.push_back(board->now()); });
    board->events().at(2 * kMs, [&] { pend(kUsart1); });
    board->set_vector(kUsart1, [] { g_log.push_back("usart1"); });
    board->wfi();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], 2 * kMs);
    EXPECT_EQ(g_log.size(), 1u);
    board->advance_to(10 * kMs);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1], 5 * kMs);
}

TEST_F(CoreTest, CancelledEventDoesNotFire)
{
    bool fired = false;
    auto id = board->events().at(kMs, [&] { fired = true; });
    board->events().cancel(id);
    board->advance_to(2 * kMs);
    EXPECT_FALSE(fired);
}

TEST_F(CoreTest, SpinningWithInterruptsMaskedIsAHalt)
{
    EXPECT_EXIT(
        {
            board->on_halt = [](const HaltInfo &h) {
                std::fprintf(stderr, "halted: %s at %.3f\n", h.reason.c_str(), to_seconds(h.when));
                std::_Exit(3);
            };
            board->set_primask(true);
            for (;;) board->spend_cycles(1000);
        },
        ::testing::ExitedWithCode(3), "halted: spinning with interrupts masked at 0.2");
}

TEST_F(CoreTest, SleepingWithNothingToWakeIsAHalt)
{
    EXPECT_EXIT(
        {
            board->on_halt = [](const HaltInfo &h) {
                std::fprintf(stderr, "halted: %s\n", h.reason.c_str());
                std::_Exit(3);
            };
            board->wfi();
        },
        ::testing::ExitedWithCode(3), "halted: asleep with nothing left to wake it");
}
