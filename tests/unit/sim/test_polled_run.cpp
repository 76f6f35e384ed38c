// A microsecond wait on TIM1's counter settled in one step by the board
// (Board::run_polled, and Board::wait_polled for the whole wait from its
// first read) against the same wait read by read: on fresh boards
// with the same events and interrupts, both must make the same accesses at
// the same times with the same values, take the handlers at the same reads,
// and end at the same time with the same sum. The cases put in the way what
// the firmware's waits meet: counter updates, wraps, an interrupt in the
// middle, a handler longer than a wrap, an event due exactly at a read, a
// prescaled counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "board_rig.h"

namespace {

using vn::sim::kUs;
using vn::sim::Time;

struct Access {
    Time when;
    std::uint32_t addr, value;
    bool write;
    bool operator==(const Access &o) const
    {
        return std::tie(when, addr, value, write) == std::tie(o.when, o.addr, o.value, o.write);
    }
};

struct Recorder final : vn::sim::BusTracer {
    std::vector<Access> accesses;
    std::vector<Time> events;
    void access(Time when, std::uint32_t addr, std::uint32_t value, unsigned, bool write) override
    {
        accesses.push_back({when, addr, value, write});
    }
    void event(Time when) override { events.push_back(when); }
};

// The firmware's loop (Core/Src/onewire_port.cpp), read by read.
std::uint32_t wait_read_by_read(std::uint32_t ticks)
{
    const std::uint32_t start = TIM1->CNT & 0xFFFFu;
    std::uint32_t elapsed = 0, prev = start;
    while (elapsed < ticks) {
        const std::uint32_t curr = TIM1->CNT & 0xFFFFu;
        elapsed += (curr - prev) & 0xFFFFu;
        prev = curr;
    }
    return elapsed;
}

// The same loop with its back-to-back reads settled by the board.
std::uint32_t wait_settled(vn::sim::Board &board, std::uint32_t ticks, std::uint64_t &settled)
{
    const std::uint32_t start = TIM1->CNT & 0xFFFFu;
    std::uint32_t elapsed = 0, prev = start;
    while (elapsed < ticks) {
        const auto run = board.run_polled(&TIM1->CNT, prev, 0xFFFFu, ticks - elapsed);
        if (run.reads) {
            settled += run.reads;
            elapsed += static_cast<std::uint32_t>(run.sum);
            prev = run.last;
            continue;
        }
        const std::uint32_t curr = TIM1->CNT & 0xFFFFu;
        elapsed += (curr - prev) & 0xFFFFu;
        prev = curr;
    }
    return elapsed;
}

// The whole wait in one step where the board can take it, else as above.
std::uint32_t wait_whole(vn::sim::Board &board, std::uint32_t ticks, std::uint64_t &settled, int &whole)
{
    if (board.wait_polled(&TIM1->CNT, 0xFFFFu, ticks)) {
        ++whole;
        return 0; // the loop's sum is not given back
    }
    return wait_settled(board, ticks, settled);
}

enum class Mode { ReadByRead, Settled, Whole };

struct Case {
    const char *name;
    std::uint32_t psc, arr;      // TIM1's prescaler and reload
    std::uint32_t us;            // the wait
    int waits;                   // back to back
    Time irq_at;                 // TIM2's interrupt pended then (0: never)
    int handler_nops;            // the handler's length in cycles
    Time event_at;               // a plain event then (0: none)
    int whole;                   // waits with nothing due before their end, taken whole
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

int g_handler_nops = 0;
int g_handler_runs = 0;
void tim2_handler()
{
    ++g_handler_runs;
    const std::uint32_t sr = TIM1->SR; // an access the trace shows inside the handler
    (void)sr;
    for (int i = 0; i < g_handler_nops; ++i) __NOP();
}

struct Outcome {
    std::vector<Access> accesses;
    std::vector<Time> events;
    std::vector<std::uint32_t> sums;
    Time end = 0;
    int handler_runs = 0;
    std::uint64_t settled = 0;
    int whole = 0;
};

Outcome run_case(const Case &c, Mode mode)
{
    vn::test::BoardRig rig;
    vn::sim::Clocks clocks;
    clocks.sysclk = clocks.hclk = clocks.pclk2 = clocks.tim_apb1 = clocks.tim_apb2 = 72'000'000;
    clocks.pclk1 = 36'000'000;
    rig.board.set_clocks(clocks);
    TIM1->PSC = c.psc;
    TIM1->ARR = c.arr;
    TIM1->EGR = 1;
    TIM1->CR1 = 1;
    g_handler_nops = c.handler_nops;
    g_handler_runs = 0;
    rig.board.host_core().set_vector(TIM2_IRQn, tim2_handler);
    rig.enable_irq(TIM2_IRQn, 1);
    rig.board.advance_to(rig.board.now() + 3 * kUs);

    Recorder rec;
    rig.board.set_tracer(&rec);
    const Time t0 = rig.board.now();
    vn::sim::Timer irq(rig.board.events(), [&rig] { rig.board.nvic().set_pending(TIM2_IRQn); });
    if (c.irq_at) irq.at(t0 + c.irq_at);
    vn::sim::Timer plain(rig.board.events(), [] {});
    if (c.event_at) plain.at(t0 + c.event_at);

    Outcome out;
    for (int i = 0; i < c.waits; ++i) {
        const std::uint32_t ticks = c.us * 72u / (c.psc + 1u);
        switch (mode) {
        case Mode::ReadByRead: out.sums.push_back(wait_read_by_read(ticks)); break;
        case Mode::Settled: out.sums.push_back(wait_settled(rig.board, ticks, out.settled)); break;
        case Mode::Whole: out.sums.push_back(wait_whole(rig.board, ticks, out.settled, out.whole)); break;
        }
    }
    out.end = rig.board.now();
    out.handler_runs = g_handler_runs;
    rig.board.set_tracer(nullptr);
    out.accesses = std::move(rec.accesses);
    out.events = std::move(rec.events);
    return out;
}

class PolledRun : public ::testing::TestWithParam<Case> {};

TEST_P(PolledRun, SettlesTheWaitAsTheReadsWouldEndIt)
{
    const Case &c = GetParam();
    const Outcome slow = run_case(c, Mode::ReadByRead);
    const Outcome fast = run_case(c, Mode::Settled);
    ASSERT_FALSE(slow.accesses.empty());
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_EQ(fast.sums, slow.sums);
    EXPECT_EQ(fast.handler_runs, slow.handler_runs);
    if (c.irq_at) {
        EXPECT_EQ(slow.handler_runs, 1) << "the interrupt came inside the waits";
    }
    EXPECT_EQ(fast.events, slow.events);
    ASSERT_EQ(fast.accesses.size(), slow.accesses.size());
    for (std::size_t i = 0; i < slow.accesses.size(); ++i)
        ASSERT_TRUE(fast.accesses[i] == slow.accesses[i])
            << "access " << i << ": " << fast.accesses[i].when << " " << std::hex << fast.accesses[i].addr << " "
            << fast.accesses[i].value << " against " << std::dec << slow.accesses[i].when << " " << std::hex
            << slow.accesses[i].addr << " " << slow.accesses[i].value;
    // The board settled most reads itself.
    EXPECT_GT(fast.settled, slow.accesses.size() / 2);
}

// The whole wait: the same accesses, events and handlers, and the same end.
TEST_P(PolledRun, TakesAWholeWaitOnlyWhereNothingIsDueBeforeItsEnd)
{
    const Case &c = GetParam();
    const Outcome slow = run_case(c, Mode::ReadByRead);
    const Outcome whole = run_case(c, Mode::Whole);
    EXPECT_EQ(whole.whole, c.whole);
    EXPECT_EQ(whole.end, slow.end);
    EXPECT_EQ(whole.handler_runs, slow.handler_runs);
    EXPECT_EQ(whole.events, slow.events);
    ASSERT_EQ(whole.accesses.size(), slow.accesses.size());
    for (std::size_t i = 0; i < slow.accesses.size(); ++i)
        ASSERT_TRUE(whole.accesses[i] == slow.accesses[i])
            << "access " << i << ": " << whole.accesses[i].when << " " << std::hex << whole.accesses[i].value
            << " against " << std::dec << slow.accesses[i].when << " " << std::hex << slow.accesses[i].value;
}

constexpr Time kWrap = 65536 * 1000; // TIM1 at 72 MHz, ARR 0xFFFF: 910 us
const Case kCases[] = {
    // The counter is published by its first read through the model: the
    // first wait of each case goes read by read, the next may go whole.
    {"ShortWaitNothingDue", 0, 0xFFFF, 5, 2, 0, 0, 0, 1},
    {"SlotWaitsBackToBack", 0, 0xFFFF, 58, 4, 0, 0, 0, 3},
    {"WaitsAcrossCounterWraps", 0, 0xFFFF, 2000, 3, 0, 0, 0, 0},
    {"UpdatesEveryThousandCountsEndThePublication", 0, 999, 480, 2, 0, 0, 0, 0},
    {"InterruptInTheMiddle", 0, 0xFFFF, 480, 1, 200 * kUs + 12345, 40, 0, 0},
    {"HandlerLongerThanAWrap", 0, 0xFFFF, 480, 1, 100 * kUs, 70'000, 0, 0},
    {"EventDueExactlyAtARead", 0, 0xFFFF, 60, 1, 0, 0, 12 * 1000 * 40, 0},
    // Three counts an access: the second wait, after the interrupt, is whole.
    {"PrescaledCounter", 3, 0xFFFF, 700, 2, 300 * kUs, 10, 0, 1},
};
// The wrap constant documents the handler case: 70 000 cycles are longer than one wrap.
static_assert(70'000 * 1000 > kWrap);

INSTANTIATE_TEST_SUITE_P(Cases, PolledRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
