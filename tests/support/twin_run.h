// One scenario booted twice, with fast-forward off and on, for the tests
// that require both to be the same run: each boot is traced (trace_hash.h),
// probes every pin and serial line into a VCD, and can be put under
// back-to-back Modbus requests whose interrupts land inside the waits being
// fast-forwarded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <unistd.h>

#include "board_harness.h"
#include "frames.h"
#include "trace_hash.h"
#include "sim/serial/sim_serial.h"

namespace vn::test {

struct TwinScenario {
    const char *name;
    int sensors;
    bool traffic;     // back-to-back requests from 1 s on
    sim::Time rescan; // the rescan coil written at this time (0: never)
    sim::Time until;
};

inline void PrintTo(const TwinScenario &s, std::ostream *os) { *os << s.name; }

// Back-to-back requests: the next goes out as the last byte of a reply
// ends, holding register 0 read, and once the coil that rescans. With
// `long_every` n, every n-th reads 125 registers instead (a handler that
// runs long inside whatever wait it interrupts).
struct BackToBack {
    sim::QueueEndpoint *q = nullptr;
    std::uint64_t long_every = 0; // 0: never
    bool rescan_due = false;
    std::size_t expected = 0, got = 0;
    std::uint64_t requests = 0;
    void send_next(sim::Time at)
    {
        got = 0;
        ++requests;
        if (rescan_due) {
            rescan_due = false;
            expected = 8; // the write echoed
            q->send(rtu({3, 5, 0x01, 0x81, 0xFF, 0}), at);
        } else if (long_every != 0 && requests % long_every == 0) {
            expected = 5 + 250;
            q->send(rtu({3, 3, 0, 0, 0, 125}), at);
        } else {
            expected = 7; // address, function, count, one register, CRC
            q->send(rtu({3, 3, 0, 0, 0, 1}), at);
        }
    }
};

// What a run leaves: its hashes and counts, the report, the VCD's text.
struct TwinOutcome {
    nlohmann::json summary;
    std::string vcd;
};

// Adds a test's own figures to a run's summary, as the run ends.
using TwinSummary = std::function<void(runner::Node &node, const HashTracer &tracer, nlohmann::json &summary)>;

// Boots `s` in a child with fast-forward `fast`; the child writes its
// summary (halted, the traced accesses and moments, the counter reads, the
// requests sent, the report, and what `more` adds) beside the VCD. A run
// that leaves no summary comes back with a null one.
inline TwinOutcome run_twin(const std::string &prefix, const TwinScenario &s, bool fast, std::uint64_t long_every,
                            const TwinSummary &more)
{
    // The process id keeps apart the files of test executables that run the
    // same scenario at once (both images' tests under a parallel ctest).
    const std::string stem = std::string(::testing::TempDir()) + prefix + "-" + std::to_string(::getpid()) + "-" +
                             s.name + "-" + (fast ? "on" : "off");
    const std::string vcd = stem + ".vcd", summary = stem + ".json";
    std::remove(vcd.c_str());
    std::remove(summary.c_str());
    in_fresh_boot([&] {
        // The child's state: the run ends the process.
        struct Run {
            HashTracer tracer;
            BackToBack traffic;
            runner::Node *node = nullptr;
        };
        Run *r = new Run;
        runner::RunOptions o = fast_run(s.until);
        o.board.sensors = sim::default_ds18b20_sensors(s.sensors);
        o.vcd_file = vcd;
        o.fast_forward = fast;
        r->node = new runner::Node(o);
        r->node->board().set_tracer(&r->tracer);
        if (s.traffic) {
            r->traffic.q = &r->node->serial();
            r->traffic.long_every = long_every;
            r->traffic.q->on_byte = [r](std::uint8_t, sim::Time when) {
                if (++r->traffic.got == r->traffic.expected) r->traffic.send_next(when);
            };
            r->node->at(sim::kSecond, [r] { r->traffic.send_next(r->node->board().now()); });
            if (s.rescan) r->node->at(s.rescan, [r] { r->traffic.rescan_due = true; });
        }
        on_end(*r->node, [r, summary, more](int, const sim::HaltInfo *halt) {
            nlohmann::json j;
            j["halted"] = halt != nullptr;
            j["accesses"] = r->tracer.access_count;
            j["accesses_hash"] = r->tracer.accesses.h;
            j["moments"] = r->tracer.moment_count;
            j["moments_hash"] = r->tracer.moments.h;
            j["timer_reads"] = r->tracer.timer_reads;
            j["requests"] = r->traffic.requests;
            j["report"] = r->node->report();
            if (more) more(*r->node, r->tracer, j);
            std::ofstream(summary) << j.dump();
        });
        r->node->boot();
    });
    TwinOutcome out;
    const std::string text = slurp(summary);
    if (!text.empty()) out.summary = nlohmann::json::parse(text);
    out.vcd = slurp(vcd);
    std::remove(vcd.c_str());
    std::remove(summary.c_str());
    return out;
}

// Nothing tells the two runs apart: the traced accesses and event moments,
// the requests sent, the report and the VCD.
inline void expect_same_run(const TwinOutcome &on, const TwinOutcome &off)
{
    EXPECT_EQ(on.summary["accesses"], off.summary["accesses"]);
    EXPECT_EQ(on.summary["accesses_hash"], off.summary["accesses_hash"]);
    EXPECT_EQ(on.summary["moments"], off.summary["moments"]);
    EXPECT_EQ(on.summary["moments_hash"], off.summary["moments_hash"]);
    EXPECT_EQ(on.summary["requests"], off.summary["requests"]);
    EXPECT_EQ(on.summary["report"], off.summary["report"]);
    EXPECT_FALSE(on.vcd.empty());
    EXPECT_TRUE(on.vcd == off.vcd) << "the VCDs differ (" << on.vcd.size() << " and " << off.vcd.size() << " bytes)";
}

} // namespace vn::test
