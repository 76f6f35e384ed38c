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
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_harness.h"
#include "frames.h"
#include "trace_hash.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;

// The shipped images run on the emulated core, which has no such twin.
#ifndef VN_BOARD_IMAGE
namespace {

using test::HashTracer;
using test::slurp;

struct Scenario {
    const char *name;
    int sensors;
    bool traffic; // back-to-back one-register reads from 1 s on
    Time rescan;  // the rescan coil written at this time (0: never)
    Time until;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// What a run leaves: its hashes and counts, the report, the VCD's text.
struct Outcome {
    nlohmann::json summary;
    std::string vcd;
};

std::string scratch(const Scenario &s, bool fast, const char *what)
{
    return std::string(::testing::TempDir()) + "fast-forward-" + std::to_string(s.sensors) + "-" +
           (fast ? "on" : "off") + "." + what;
}

HashTracer tracer;
runner::Node *node = nullptr;

// Back-to-back requests: the next goes out as the last byte of a reply
// ends, holding register 0 read, and once the coil that rescans.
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
        } else {
            expected = 7; // address, function, count, one register, CRC
            q->send(test::rtu({3, 3, 0, 0, 0, 1}), at);
        }
    }
} traffic;

// Boots the scenario in a child; the child writes its summary beside the VCD.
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
            nlohmann::json j;
            j["halted"] = halt != nullptr;
            j["accesses"] = tracer.access_count;
            j["accesses_hash"] = tracer.accesses.h;
            j["moments"] = tracer.moment_count;
            j["moments_hash"] = tracer.moments.h;
            j["timer_reads"] = tracer.timer_reads;
            j["fast_forwarded_reads"] = node->board().fast_forwarded_reads();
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
    {"ThirtySensorsUnderBackToBackRequestsWithARescan", 30, true, 2500 * kMs, 4 * kSecond},
    {"IdleLineUnderBackToBackRequests", 0, true, 0, 2 * kSecond},
    {"SixtyFourSensorsQuiet", 64, false, 0, 4 * kSecond},
};

class FastForward : public ::testing::TestWithParam<Scenario> {};

TEST_P(FastForward, SettlesTheMicrosecondWaitExactlyAsTheFirmwaresLoop)
{
    const Scenario &s = GetParam();
    const Outcome off = run(s, false), on = run(s, true);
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
    EXPECT_EQ(on.summary["accesses"], off.summary["accesses"]);
    EXPECT_EQ(on.summary["accesses_hash"], off.summary["accesses_hash"]);
    EXPECT_EQ(on.summary["moments"], off.summary["moments"]);
    EXPECT_EQ(on.summary["moments_hash"], off.summary["moments_hash"]);
    EXPECT_EQ(on.summary["requests"], off.summary["requests"]);
    EXPECT_EQ(on.summary["report"], off.summary["report"]);
    EXPECT_FALSE(on.vcd.empty());
    EXPECT_TRUE(on.vcd == off.vcd) << "the VCDs differ (" << on.vcd.size() << " and " << off.vcd.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForward, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

} // namespace
#endif
