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
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_harness.h"
#include "frames.h"
#include "trace_hash.h"
#include "sim/cortex/vn_cortex.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;

// Only the shipped images have the emulated core.
#ifdef VN_BOARD_IMAGE
namespace {

using test::HashTracer;
using test::slurp;

struct Scenario {
    const char *name;
    int sensors;
    bool traffic; // back-to-back requests from 1 s on
    Time rescan;  // the rescan coil written at this time (0: never)
    Time until;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

struct Outcome {
    nlohmann::json summary;
    std::string vcd;
};

std::string scratch(const Scenario &s, bool fast, const char *what)
{
    return std::string(::testing::TempDir()) + "image-fast-forward-" + s.name + "-" + (fast ? "on" : "off") + "." + what;
}

HashTracer tracer;
runner::Node *node = nullptr;

// Back-to-back requests: the next goes out as the last byte of a reply
// ends. Every fourth reads 125 registers (a handler that runs long inside
// whatever wait it interrupts), the others one; once the rescan coil.
struct Traffic {
    sim::QueueEndpoint *q = nullptr;
    bool rescan_due = false;
    std::size_t expected = 0, got = 0;
    std::uint64_t requests = 0;
    void send_next(Time at)
    {
        got = 0;
        ++requests;
        if (rescan_due) {
            rescan_due = false;
            expected = 8; // the write echoed
            q->send(test::rtu({3, 5, 0x01, 0x81, 0xFF, 0}), at);
        } else if (requests % 4 == 0) {
            expected = 5 + 250;
            q->send(test::rtu({3, 3, 0, 0, 0, 125}), at);
        } else {
            expected = 7;
            q->send(test::rtu({3, 3, 0, 0, 0, 1}), at);
        }
    }
} traffic;

Outcome run(const Scenario &s, bool fast)
{
    const std::string vcd = scratch(s, fast, "vcd"), summary = scratch(s, fast, "json");
    std::remove(vcd.c_str());
    std::remove(summary.c_str());
    test::in_fresh_boot([&] {
        runner::RunOptions o = test::fast_run(s.until);
        o.board.sensors = sim::default_ds18b20_sensors(s.sensors);
        o.vcd_file = vcd;
        o.fast_forward = fast;
        node = new runner::Node(o); // the run ends the process
        node->board().set_tracer(&tracer);
        if (s.traffic) {
            traffic.q = &node->serial();
            traffic.q->on_byte = [](std::uint8_t, Time when) {
                if (++traffic.got == traffic.expected) traffic.send_next(when);
            };
            node->at(kSecond, [] { traffic.send_next(node->board().now()); });
            if (s.rescan) node->at(s.rescan, [] { traffic.rescan_due = true; });
        }
        test::on_end(*node, [summary](int, const sim::HaltInfo *halt) {
            const auto &skip = node->core()->loop_skip_stats();
            nlohmann::json j;
            j["halted"] = halt != nullptr;
            j["accesses"] = tracer.access_count;
            j["accesses_hash"] = tracer.accesses.h;
            j["accesses_in_order"] = tracer.in_order;
            j["moments"] = tracer.moment_count;
            j["moments_hash"] = tracer.moments.h;
            j["timer_reads"] = tracer.timer_reads;
            j["skipped_instructions"] = skip.instructions;
            j["skipped_iterations"] = skip.iterations;
            j["stretches"] = skip.jumps;
            j["loops"] = node->core()->polling_loops_recognised();
            j["requests"] = traffic.requests;
            j["report"] = node->report();
            std::ofstream(summary) << j.dump();
        });
        node->boot();
    });
    Outcome out;
    const std::string text = slurp(summary);
    if (!text.empty()) out.summary = nlohmann::json::parse(text);
    out.vcd = slurp(vcd);
    std::remove(vcd.c_str());
    std::remove(summary.c_str());
    return out;
}

const Scenario kScenarios[] = {
    {"ThirtySensorsUnderBackToBackRequestsWithARescan", 30, true, 2500 * kMs, 3500 * kMs},
    {"IdleLineUnderBackToBackRequests", 0, true, 0, 2 * kSecond},
};

class ImageFastForward : public ::testing::TestWithParam<Scenario> {};

TEST_P(ImageFastForward, SkipsThePollingLoopsExactlyAsTheEmulatorRunsThem)
{
    const Scenario &s = GetParam();
    const Outcome off = run(s, false), on = run(s, true);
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
    EXPECT_EQ(on.summary["accesses"], off.summary["accesses"]);
    EXPECT_EQ(on.summary["accesses_hash"], off.summary["accesses_hash"]);
    EXPECT_EQ(on.summary["timer_reads"], off.summary["timer_reads"]);
    EXPECT_EQ(on.summary["moments"], off.summary["moments"]);
    EXPECT_EQ(on.summary["moments_hash"], off.summary["moments_hash"]);
    EXPECT_EQ(on.summary["requests"], off.summary["requests"]);
    EXPECT_EQ(on.summary["report"], off.summary["report"]);
    EXPECT_FALSE(on.vcd.empty());
    EXPECT_TRUE(on.vcd == off.vcd) << "the VCDs differ (" << on.vcd.size() << " and " << off.vcd.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageFastForward, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

} // namespace
#endif
