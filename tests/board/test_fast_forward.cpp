// The host build's 1-Wire microsecond wait settles its polling in one step;
// run with fast-forward off, the firmware's own loop reads the counter read
// by read. Both runs of one scenario must be the same run: every register
// access (time, address, value, width, direction), every moment at which
// the board ran events, the VCD of every probed pin and serial line, and the
// report. The scenarios make the wait meet what can go wrong: interrupts of
// back-to-back Modbus requests landing inside delays, counter wraps, a
// rescan's search with thirty sensors, the conversion wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "twin_run.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;

// The shipped images run on the emulated core, which has no such twin.
#ifndef VN_BOARD_IMAGE
namespace {

using test::TwinOutcome;
using test::TwinScenario;

TwinOutcome run(const TwinScenario &s, bool fast)
{
    return test::run_twin("fast-forward", s, fast, 0, [](runner::Node &node, const test::HashTracer &, nlohmann::json &j) {
        j["fast_forwarded_reads"] = node.board().fast_forwarded_reads();
    });
}

const TwinScenario kScenarios[] = {
    {"ThirtySensorsUnderBackToBackRequestsWithARescan", 30, true, 2500 * kMs, 4 * kSecond},
    {"IdleLineUnderBackToBackRequests", 0, true, 0, 2 * kSecond},
    {"SixtyFourSensorsQuiet", 64, false, 0, 4 * kSecond},
};

class FastForward : public ::testing::TestWithParam<TwinScenario> {};

TEST_P(FastForward, SettlesTheMicrosecondWaitExactlyAsTheFirmwaresLoop)
{
    const TwinScenario &s = GetParam();
    const TwinOutcome off = run(s, false), on = run(s, true);
    ASSERT_FALSE(off.summary.is_null()) << "the run with fast-forward off left no summary";
    ASSERT_FALSE(on.summary.is_null()) << "the run with fast-forward on left no summary";
    std::printf("[ fast-forward ] %s: %llu accesses (hash %016llx), %llu event moments (hash %016llx), "
                "%llu of %llu counter reads fast-forwarded\n",
                s.name, (unsigned long long)on.summary["accesses"].get<std::uint64_t>(),
                (unsigned long long)on.summary["accesses_hash"].get<std::uint64_t>(),
                (unsigned long long)on.summary["moments"].get<std::uint64_t>(),
                (unsigned long long)on.summary["moments_hash"].get<std::uint64_t>(),
                (unsigned long long)on.summary["fast_forwarded_reads"].get<std::uint64_t>(),
                (unsigned long long)on.summary["timer_reads"].get<std::uint64_t>());

    EXPECT_FALSE(on.summary["halted"].get<bool>());
    // The fast path did the waiting, and only with fast-forward on.
    EXPECT_EQ(off.summary["fast_forwarded_reads"], 0u);
    EXPECT_GT(on.summary["fast_forwarded_reads"].get<std::uint64_t>(),
              on.summary["timer_reads"].get<std::uint64_t>() * 9 / 10);
    if (s.traffic) {
        EXPECT_GT(on.summary["requests"].get<std::uint64_t>(), 100u);
    }
    // And nothing else tells the runs apart.
    test::expect_same_run(on, off);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForward, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<TwinScenario> &i) { return std::string(i.param.name); });

} // namespace
#endif
