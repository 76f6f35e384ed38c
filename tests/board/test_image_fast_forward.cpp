// The emulated core runs the image's polling loops (the 1-Wire microsecond
// wait on TIM1's counter) outside the emulator, stretches of iterations at
// once; run with fast-forward off, every iteration goes through the
// emulator instruction by instruction. Both runs of one scenario must be the
// same run: every register access (time, address, value, width,
// direction), every moment at which the board ran events, the VCD of every
// probed pin and serial line, the report (the core's instruction count,
// stack, masked stretches and handler times among it). The traffic makes
// interrupts land inside the waits: back-to-back requests, a long read
// whose handler runs for a large part of a slot, and a rescan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "twin_run.h"
#include "sim/cortex/vn_cortex.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;

// Only the shipped images have the emulated core.
#ifdef VN_BOARD_IMAGE
namespace {

using test::TwinOutcome;
using test::TwinScenario;

// Every fourth request reads 125 registers: a handler that runs for a large
// part of a slot inside whatever wait it interrupts.
constexpr std::uint64_t kLongReadEvery = 4;

TwinOutcome run(const TwinScenario &s, bool fast)
{
    return test::run_twin("image-fast-forward", s, fast, kLongReadEvery,
                          [](runner::Node &node, const test::HashTracer &tracer, nlohmann::json &j) {
                              const auto &skip = node.core()->loop_skip_stats();
                              j["accesses_in_order"] = tracer.in_order;
                              j["skipped_instructions"] = skip.instructions;
                              j["skipped_iterations"] = skip.iterations;
                              j["stretches"] = skip.jumps;
                              j["loops"] = node.core()->polling_loops_recognised();
                          });
}

const TwinScenario kScenarios[] = {
    {"ThirtySensorsUnderBackToBackRequestsWithARescan", 30, true, 2500 * kMs, 3500 * kMs},
    {"IdleLineUnderBackToBackRequests", 0, true, 0, 2 * kSecond},
};

class ImageFastForward : public ::testing::TestWithParam<TwinScenario> {};

TEST_P(ImageFastForward, SkipsThePollingLoopsExactlyAsTheEmulatorRunsThem)
{
    const TwinScenario &s = GetParam();
    const TwinOutcome off = run(s, false), on = run(s, true);
    ASSERT_FALSE(off.summary.is_null()) << "the run with fast-forward off left no summary";
    ASSERT_FALSE(on.summary.is_null()) << "the run with fast-forward on left no summary";
    const auto u = [](const nlohmann::json &j, const char *k) { return (unsigned long long)j[k].get<std::uint64_t>(); };
    std::printf("[ image fast-forward ] %s: %llu accesses (hash %016llx), %llu event moments (hash %016llx), "
                "%llu of %llu instructions in %llu loop iterations (%llu stretches at once) skipped\n",
                s.name, u(on.summary, "accesses"), u(on.summary, "accesses_hash"), u(on.summary, "moments"),
                u(on.summary, "moments_hash"), u(on.summary, "skipped_instructions"),
                (unsigned long long)on.summary["report"]["core"]["instructions"].get<std::uint64_t>(),
                u(on.summary, "skipped_iterations"), u(on.summary, "stretches"));

    EXPECT_FALSE(on.summary["halted"].get<bool>());
    EXPECT_TRUE(on.summary["accesses_in_order"].get<bool>()) << "the skipped reads reached the tracer out of time order";
    // The loops were skipped, only with fast-forward on, and most of the counter's reads with them.
    EXPECT_EQ(off.summary["skipped_instructions"], 0u);
    EXPECT_GE(on.summary["loops"].get<std::uint64_t>(), 1u);
    EXPECT_GT(on.summary["stretches"].get<std::uint64_t>(), 0u);
    EXPECT_GT(on.summary["skipped_iterations"].get<std::uint64_t>(), on.summary["timer_reads"].get<std::uint64_t>() * 9 / 10);
    if (s.traffic) {
        EXPECT_GT(on.summary["requests"].get<std::uint64_t>(), 100u);
    }
    // And nothing else tells the runs apart.
    test::expect_same_run(on, off);
    EXPECT_EQ(on.summary["timer_reads"], off.summary["timer_reads"]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageFastForward, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<TwinScenario> &i) { return std::string(i.param.name); });

} // namespace
#endif
