// The trace is written as the run goes: however long the run, the writer
// holds only the changes of its reorder window (a serial line reports a
// character's levels up to one character time ahead), and the dump still
// shows every level at its time, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "board_harness.h"
#include "board_rig.h"
#include "tools/runner/vcd.h"

using namespace vn;

namespace {

NATIVE_ONLY_TEST(TraceStream, TwoSecondsOfBackToBackCharactersPassThroughASmallWindow,
                 "boots no firmware: the trace writer on a bare board")
{
    test::BoardRig rig;
    const std::string path = std::string(::testing::TempDir()) + "trace-stream.vcd";
    runner::VcdWriter vcd(rig.board);
    std::string error;
    ASSERT_TRUE(vcd.open(path, error)) << error;
    rig.board.add_trace_sink(&vcd);
    ASSERT_TRUE(vcd.begin(error)) << error;

    // The runner's heartbeat: the writer catches up once a simulated millisecond.
    std::size_t widest = 0;
    sim::Timer *beat = nullptr;
    sim::Timer heartbeat(rig.board.events(), [&] {
        widest = std::max(widest, vcd.window());
        vcd.advance();
        beat->at(rig.board.now() + sim::kMs);
    });
    beat = &heartbeat;
    heartbeat.at(sim::kMs);

    // 0x55 toggles the line at every bit: ten changes a character, 23 000
    // characters back to back (2 s at 115 200 baud).
    constexpr std::size_t kChars = 23'000;
    rig.chip.serial(1).receive(std::vector<std::uint8_t>(kChars, 0x55));
    rig.run_until(2100 * sim::kMs);
    ASSERT_TRUE(vcd.close(rig.board.now(), error)) << error;
    EXPECT_LT(widest, 200u) << "a millisecond of changes and a character ahead";

    std::ifstream in(path);
    std::string line, rx;
    long t = -1, changes = 0, first = -1, last = -1;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string var, wire, width, code, name;
        if (w >> var >> wire >> width >> code >> name && var == "$var" && name == "USART1_RX") rx = code;
        if (!line.empty() && line[0] == '#') {
            const long next = std::stol(line.substr(1));
            ASSERT_GT(next, t);
            t = next;
        } else if (!rx.empty() && t > 0 && line.size() > 1 && line.substr(1) == rx) {
            ++changes;
            if (first < 0) first = t;
            last = t;
        }
    }
    ASSERT_FALSE(rx.empty());
    EXPECT_EQ(changes, static_cast<long>(10 * kChars));
    // The last stop bit rises 9 bit times after the last character's start:
    // (23 000 * 10 - 1) bit times of 8.68 us after the first start bit.
    const double bit_ticks = double(sim::kSecond) / 115'200.0 / double(runner::VcdWriter::kTick);
    EXPECT_NEAR(double(last - first), (10.0 * kChars - 1.0) * bit_ticks, 1.0);
    std::remove(path.c_str());
}

} // namespace
