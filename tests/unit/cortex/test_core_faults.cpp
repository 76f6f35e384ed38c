// Faults go through the program's own hard fault handler, with the fault
// status registers set as on the chip; the board then sees a core spinning
// in a fault handler and halts the run, naming the fault and its address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "board_harness.h"
#include "cortex_bench.h"

using namespace vn;

namespace {

struct FaultCase {
    const char *program;
    std::uint32_t cfsr;     // bits the fault must set
    const char *halt_text;  // part of the halt line
    bool stacked_pc_exact;  // the handler sees the faulting instruction as the return address
    bool lockup;            // a fault in the hard fault handler: the core stops at once
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.program; }

class CortexFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CortexFault, ReachesTheImagesHandlerAndHaltsTheRunNamingTheFault)
{
    const FaultCase c = GetParam();
    test::in_fresh_boot(
        [&c] {
            static test::CoreBench *bench = nullptr;
            test::CoreBench b(c.program);
            bench = &b;
            static FaultCase fc;
            fc = c;
            b.board.on_halt = [](const sim::HaltInfo &h) {
                test::CoreBench &b = *bench;
                EXPECT_EQ(b.var("hf_count"), 1u) << "the hard fault handler ran once";
                if (fc.stacked_pc_exact) {
                    EXPECT_EQ(b.var("stacked_pc"), b.symbol("fault_here"));
                }
                EXPECT_EQ(b.core->cfsr() & fc.cfsr, fc.cfsr);
                EXPECT_NE(b.core->hfsr() & (1u << 30), 0u) << "escalated: the configurable faults are off";
                EXPECT_NE(h.reason.find(fc.halt_text), std::string::npos) << h.reason;
                if (fc.lockup) {
                    EXPECT_LT(h.when, 1 * sim::kMs) << "a locked-up core stops at once";
                } else {
                    EXPECT_NE(h.reason.find("hard fault"), std::string::npos) << h.reason;
                    EXPECT_GE(h.when, 200 * sim::kMs) << "halted only after spinning for the halt window";
                }
                std::fflush(nullptr);
                std::_Exit(::testing::Test::HasFailure() ? 100 : 3);
            };
            b.run_until(2 * sim::kSecond);
            ADD_FAILURE() << "the run did not halt";
        },
        3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CortexFault,
    ::testing::Values(FaultCase{"fault_bus_read", (1u << 9) | (1u << 15), "bus fault reading 0x60000000", true, false},
                      FaultCase{"fault_undefined", 1u << 16, "undefined instruction", true, false},
                      FaultCase{"fault_stack_below_ram", (1u << 9) | (1u << 12), "the stack is below the start of RAM",
                                false, false},
                      FaultCase{"fault_lockup", (1u << 9) | (1u << 15), "lockup: bus fault reading 0x60000000", true,
                                true},
                      // No ARM state on this core: bit 0 of a jump's target clear is the usage fault INVSTATE.
                      FaultCase{"arm_state_reset", 1u << 17, "reset vector 0x080000ec without the Thumb bit", true,
                                false},
                      FaultCase{"arm_state_bx", 1u << 17, "branch to ARM state", true, false}),
    [](const auto &info) { return std::string(info.param.program); });

TEST(CortexFaultAddress, BusFaultNamesTheInstructionThatFaulted)
{
    test::CoreBench b("fault_bus_read");
    b.run_until(1 * sim::kMs);
    EXPECT_EQ(b.core->bfar(), 0x60000000u);
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", b.symbol("fault_here"));
    EXPECT_NE(b.core->last_fault().find(pc), std::string::npos) << b.core->last_fault();
    EXPECT_EQ(b.core->current_exception(), 3) << "spinning in HardFault_Handler";
}

} // namespace
