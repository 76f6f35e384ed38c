// The board and its processor: the board runs whichever core is attached,
// asks it at a delivery point to take interrupts, and watches what it says
// about itself for a halt; the host core is the board's own and comes back
// when another detaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vn_chip.h"
#include "sim/core/vn_sim.h"

using namespace vn::sim;

namespace {

// A core that does what the test tells it, as an emulated core would: it
// takes its interrupts elsewhere, and reports its own state.
struct ScriptedCore final : Processor {
    Blocked state = Blocked::No;
    std::string fault;
    int asked_to_take = 0;

    void reset() override {}
    void run() override {}
    void stop() override {}
    bool primask() const override { return state == Blocked::Masked; }
    int execution_priority() const override { return 256; }
    bool in_handler() const override { return false; }
    void take_interrupts() override { ++asked_to_take; }
    bool interrupt_due() const override { return false; }
    Blocked blocked() const override { return state; }
    std::string fault_description() const override { return fault; }
};

int g_runs = 0;

TEST(Processor, TheBoardRunsItsHostCoreUntilAnotherIsAttachedAndAfterItDetaches)
{
    Board board;
    EXPECT_EQ(&board.cpu(), &board.host_core());
    {
        ScriptedCore other;
        board.attach(other);
        EXPECT_EQ(&board.cpu(), &other);
        board.spend_cycles(1000);
        EXPECT_GT(other.asked_to_take, 0) << "asked at the delivery point";
        board.detach(other);
    }
    EXPECT_EQ(&board.cpu(), &board.host_core());
}

TEST(Processor, AnAttachedCoreTakesItsOwnInterrupts)
{
    Board board;
    g_runs = 0;
    board.host_core().set_vector(USART1_IRQn, [] { ++g_runs; });
    NVIC_EnableIRQ(USART1_IRQn);
    ScriptedCore other;
    board.attach(other);
    NVIC_SetPendingIRQ(USART1_IRQn);
    board.spend_cycles(1000);
    EXPECT_EQ(g_runs, 0) << "the host core's handler ran for another core";
    EXPECT_TRUE(board.nvic().pending(USART1_IRQn));
    board.detach(other);
    board.spend_cycles(1000);
    EXPECT_EQ(g_runs, 1) << "the host core takes it once it is the board's again";
    EXPECT_FALSE(board.nvic().pending(USART1_IRQn));
}

struct WatchCase {
    const char *name;
    Blocked state;
    const char *fault;
    const char *halt_line;
};

void PrintTo(const WatchCase &c, std::ostream *os) { *os << c.name; }

class ProcessorHaltWatch : public ::testing::TestWithParam<WatchCase> {};

// The halt watch is the board's; what it watches is the processor's word.
TEST_P(ProcessorHaltWatch, HaltsACoreBlockedForTheWindowNamingWhy)
{
    const WatchCase c = GetParam();
    EXPECT_EXIT(
        {
            Board board;
            ScriptedCore other;
            other.state = c.state;
            other.fault = c.fault;
            board.attach(other);
            board.on_halt = [](const HaltInfo &h) {
                std::fprintf(stderr, "halted: %s at %.3f\n", h.reason.c_str(), to_seconds(h.when));
                std::_Exit(3);
            };
            for (;;) board.spend_cycles(1000);
        },
        ::testing::ExitedWithCode(3), std::string("halted: ") + c.halt_line + " at 0.2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorHaltWatch,
    ::testing::Values(WatchCase{"Masked", Blocked::Masked, "", "spinning with interrupts masked"},
                      WatchCase{"TopPriority", Blocked::TopPriority, "",
                                "stuck in an interrupt handler of the highest priority"},
                      WatchCase{"FaultHandler", Blocked::InFaultHandler, "", "in a fault handler"},
                      WatchCase{"NamedFault", Blocked::InFaultHandler, "hard fault: bus fault reading 0x60000000",
                                "hard fault: bus fault reading 0x60000000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Processor, ACoreBlockedForLessThanTheWindowEachTimeNeverHalts)
{
    Board board;
    ScriptedCore other;
    board.attach(other);
    board.on_halt = [](const HaltInfo &h) {
        std::fprintf(stderr, "halted: %s\n", h.reason.c_str());
        std::abort();
    };
    // Masked for three quarters of each window, then open for a moment only.
    for (int i = 0; i < 10; ++i) {
        other.state = Blocked::Masked;
        board.processor_changed();
        const Time until = board.now() + 150 * kMs;
        while (board.now() < until) board.spend_cycles(1000);
        other.state = Blocked::No;
        board.processor_changed();
        board.spend_cycles(1);
    }
    EXPECT_GE(board.now(), 1500 * kMs);
    EXPECT_FALSE(board.halted());
    board.detach(other);
}

TEST(Processor, HostBuiltFirmwareCannotRunOnABoardWhoseProcessorIsAnother)
{
    EXPECT_EXIT(
        {
            Board board;
            ScriptedCore other;
            board.attach(other);
            __disable_irq();
        },
        ::testing::ExitedWithCode(4), "processor is an emulated core");
}

} // namespace
