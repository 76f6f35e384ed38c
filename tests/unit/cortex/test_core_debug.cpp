// The emulated core under a debugger, on a small program (programs/debug.S):
// breakpoints inside IT blocks stop there, whether the instruction's
// condition holds or not, and the block computes what it computes without
// them; single steps go through a block one instruction at a time; read and
// access watchpoints on RAM stop after the accessing instruction, once per
// access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cortex_bench.h"

using namespace vn;
using cortex::Core;

namespace {

constexpr unsigned kRegPc = 15, kRegXpsr = 16;
constexpr std::uint32_t kXpsrIt = 0x0600FC00u;

struct Seen {
    Core::DebugEvent event;
    std::uint32_t pc, xpsr;
    std::uint32_t passes, ticks; // the program's counts then
};

std::uint32_t word(Core &core, const char *name)
{
    std::uint32_t v = 0;
    if (const void *p = core.variable(name, sizeof v)) std::memcpy(&v, p, sizeof v);
    return v;
}

// Records each stop; `next` says how to go on (true: one step).
class Recorder final : public Core::Debugger {
public:
    explicit Recorder(Core &core) : core_(core) {}
    void stopped(const Core::DebugEvent &event) override
    {
        seen.push_back({event, core_.debug_register(kRegPc), core_.debug_register(kRegXpsr), word(core_, "passes"),
                        word(core_, "ticks")});
        core_.resume(next ? next(seen.back()) : false);
    }
    std::vector<Seen> seen;
    std::function<bool(const Seen &)> next;

private:
    Core &core_;
};

struct DebugBench : test::CoreBench {
    Recorder debugger{*core};
    DebugBench() : CoreBench("debug") { core->set_debugger(&debugger); }
    ~DebugBench() { core->set_debugger(nullptr); }

    // What the program computed without a debugger: every pass the same.
    void expect_undisturbed_results()
    {
        EXPECT_EQ(var("it_result"), 2u) << "ITE NE after an equal compare";
        EXPECT_EQ(var("it4_result"), 3u) << "ITETE EQ: 1 + 2, not 100 or 1000";
        EXPECT_EQ(var("sink"), 8u);
        EXPECT_EQ(var("watched"), 7u);
        EXPECT_GT(var("ticks"), 10u) << "the timer interrupted meanwhile";
    }
};

struct ItCase {
    const char *name;
    const char *at;
    bool inside; // an instruction of the block (its IT state in xPSR)
};

class CortexDebugIt : public ::testing::TestWithParam<ItCase> {};

TEST_P(CortexDebugIt, BreakpointStopsThereEveryPassAndTheBlockComputesAsWithout)
{
    const ItCase c = GetParam();
    DebugBench b;
    const std::uint32_t at = b.symbol(c.at);
    ASSERT_TRUE(b.core->add_breakpoint(at));
    b.run_until(2 * sim::kMs);

    const std::uint32_t passes = b.var("passes");
    ASSERT_GT(passes, 20u);
    // Once every pass; twice only when an interrupt taken as the core went
    // on brought it back to the breakpoint (as on the chip).
    const auto &seen = b.debugger.seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().passes, 0u);
    EXPECT_GE(seen.back().passes + 1, passes);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].passes == seen[i - 1].passes) ASSERT_GT(seen[i].ticks, seen[i - 1].ticks) << "stop " << i;
        else ASSERT_EQ(seen[i].passes, seen[i - 1].passes + 1) << "a pass without a stop before stop " << i;
    }
    for (const Seen &s : seen) {
        ASSERT_EQ(s.event.why, Core::DebugStop::Breakpoint);
        ASSERT_EQ(s.pc, at);
        if (c.inside) ASSERT_NE(s.xpsr & kXpsrIt, 0u) << "no IT state in xPSR inside the block";
        else ASSERT_EQ(s.xpsr & kXpsrIt, 0u);
    }
    b.expect_undisturbed_results();
}

INSTANTIATE_TEST_SUITE_P(
    Breakpoints, CortexDebugIt,
    ::testing::Values(ItCase{"TheItInstruction", "it_block", false}, ItCase{"ConditionFails", "it_false", true},
                      ItCase{"ConditionHolds", "it_true", true}, ItCase{"Wide32BitFirst", "it4_first", true},
                      ItCase{"FourthOfFourFails", "it4_last", true},
                      ItCase{"RightAfterABlockEndingInAFailedCondition", "after_it4", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CortexDebug, StepsGoThroughItBlocksOneInstructionAtATime)
{
    DebugBench b;
    const std::uint32_t it_block = b.symbol("it_block"), read_here = b.symbol("read_here");
    const std::uint32_t handler = b.symbol("TIM2_IRQHandler");
    ASSERT_TRUE(b.core->add_breakpoint(it_block));
    int pass = 0;
    std::vector<std::uint32_t> path; // in the loop; a step may go through the timer's handler
    b.debugger.next = [&](const Seen &s) {
        if (s.event.why == Core::DebugStop::Breakpoint) {
            b.core->remove_breakpoint(it_block);
            return true;
        }
        if (s.pc >= b.symbol("loop") && s.pc < handler) path.push_back(s.pc);
        if (s.pc != read_here) return true;
        if (++pass < 3) b.core->add_breakpoint(it_block); // and again on a later pass
        return false;
    };
    b.run_until(2 * sim::kMs);

    const std::uint32_t after_it = b.symbol("after_it"), it4_false = b.symbol("it4_false");
    const std::vector<std::uint32_t> one_pass = {b.symbol("it_false"),
                                                 b.symbol("it_true"),
                                                 after_it,
                                                 after_it + 2,
                                                 after_it + 4,
                                                 after_it + 6,
                                                 b.symbol("it4_block"),
                                                 b.symbol("it4_first"),
                                                 it4_false,
                                                 it4_false + 2,
                                                 b.symbol("it4_last"),
                                                 b.symbol("after_it4"),
                                                 b.symbol("after_it4") + 2,
                                                 read_here};
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    EXPECT_EQ(path, expected);
    for (const Seen &s : b.debugger.seen) {
        EXPECT_TRUE(s.event.why == Core::DebugStop::Breakpoint || s.event.why == Core::DebugStop::Step);
    }
    EXPECT_GT(b.var("passes"), 20u);
    b.expect_undisturbed_results();
}

struct WatchCase {
    const char *name;
    Core::WatchKind kind;
    std::vector<const char *> after; // where the core stands at the stops, in turn
};

class CortexDebugRamWatch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(CortexDebugRamWatch, StopsAfterEachAccessAndGoesOnWithoutSeeingItAgain)
{
    const WatchCase c = GetParam();
    DebugBench b;
    b.run_until(100 * sim::kUs); // past the start, which sets `watched`
    const std::uint32_t passes0 = b.var("passes");
    const std::uint32_t watched = b.symbol("watched");
    ASSERT_TRUE(b.core->add_watchpoint(watched, 4, c.kind));
    b.run_until(2 * sim::kMs);

    const std::uint32_t passes = b.var("passes") - passes0;
    ASSERT_GT(passes, 20u);
    const auto &seen = b.debugger.seen;
    const std::size_t per_pass = c.after.size();
    EXPECT_GE(seen.size(), passes * per_pass);
    EXPECT_LE(seen.size(), (passes + 1) * per_pass);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].event.why, Core::DebugStop::Watch) << i;
        ASSERT_EQ(seen[i].event.watch, c.kind) << i;
        ASSERT_EQ(seen[i].event.data_addr, watched) << i;
        ASSERT_EQ(seen[i].pc, b.symbol(c.after[i % per_pass])) << "stop " << i;
    }
    b.expect_undisturbed_results();

    // Removed, it stops the core no more.
    ASSERT_TRUE(b.core->remove_watchpoint(watched, 4, c.kind));
    const std::size_t before = seen.size();
    b.run_until(3 * sim::kMs);
    EXPECT_EQ(seen.size(), before);
    EXPECT_GT(b.var("passes"), passes0 + passes + 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CortexDebugRamWatch,
    ::testing::Values(WatchCase{"Read", Core::WatchKind::Read, {"after_read"}},
                      WatchCase{"Access", Core::WatchKind::Access, {"after_read", "after_write"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CortexDebug, AWriteWatchpointOnRamSeesOnlyChanges)
{
    DebugBench b;
    b.run_until(100 * sim::kUs); // past the start, which sets `watched`
    const std::uint32_t passes = b.var("passes");
    // The loop writes `watched` back unchanged, and `passes` with one more each time.
    ASSERT_TRUE(b.core->add_watchpoint(b.symbol("watched"), 4, Core::WatchKind::Write));
    ASSERT_TRUE(b.core->add_watchpoint(b.symbol("passes"), 4, Core::WatchKind::Write));
    b.run_until(1 * sim::kMs);
    ASSERT_FALSE(b.debugger.seen.empty());
    for (const Seen &s : b.debugger.seen) ASSERT_EQ(s.event.data_addr, b.symbol("passes"));
    EXPECT_GE(b.debugger.seen.size(), b.var("passes") - passes);
    EXPECT_LE(b.debugger.seen.size(), b.var("passes") - passes + 1);
}

TEST(CortexDebug, ReadWatchpointsOnRamNeedTheHooksADebuggerInstalls)
{
    test::CoreBench b("debug");
    const std::uint32_t watched = b.symbol("watched");
    EXPECT_FALSE(b.core->add_watchpoint(watched, 4, Core::WatchKind::Read)) << "no debugger: no hooks on RAM";
    EXPECT_TRUE(b.core->add_watchpoint(watched, 4, Core::WatchKind::Write));
    Recorder d(*b.core);
    b.core->set_debugger(&d);
    EXPECT_TRUE(b.core->add_watchpoint(watched, 4, Core::WatchKind::Read));
    EXPECT_FALSE(b.core->add_watchpoint(Core::kRamBase + b.core->ram_size() - 2, 4, Core::WatchKind::Read))
        << "past the end of RAM";
    b.core->set_debugger(nullptr);
}

} // namespace
