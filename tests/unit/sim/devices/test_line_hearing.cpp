// The 1-Wire line passes by the thermometers that cannot act on an edge:
// idle and unplugged ones hear only a reset's end, those answering the read
// slots of a conversion or copy wait are answered once per slot for all, and
// those taking the same command or code are sampled once per slot for all. A master on PA15 runs the same session on two boards, one with every
// device hearing every edge: the line's edges, what the master reads and
// every device's report (slots, resets, conversions, readings) must be the
// same, while the line shows that it did pass devices by.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "board_rig.h"
#include "sim/devices/sim_onewire_line.h"

namespace {

using vn::sim::kMs;
using vn::sim::kUs;
using vn::sim::Time;
using Bytes = std::vector<std::uint8_t>;

// A bit-banging master on PA15 (open drain, the board's pull-up), timed by
// the board's clock.
struct Master {
    vn::test::BoardRig &rig;
    explicit Master(vn::test::BoardRig &r) : rig(r)
    {
        GPIOA->BSRR = 1u << 15;
        GPIOA->CRH = (GPIOA->CRH & ~(0xFu << 28)) | (0x6u << 28); // open-drain output, 2 MHz
    }
    void low() { GPIOA->BSRR = 1u << 31; }
    void release() { GPIOA->BSRR = 1u << 15; }
    int sample() { return static_cast<int>((GPIOA->IDR >> 15) & 1u); }
    void wait(Time d) { rig.board.advance_to(rig.board.now() + d); }
    bool reset()
    {
        low();
        wait(480 * kUs);
        release();
        wait(70 * kUs);
        const bool presence = sample() == 0;
        wait(410 * kUs);
        return presence;
    }
    void write_bit(int b)
    {
        low();
        wait(b ? 6 * kUs : 60 * kUs);
        release();
        wait(b ? 64 * kUs : 10 * kUs);
    }
    int read_bit()
    {
        low();
        wait(2 * kUs);
        release();
        wait(11 * kUs);
        const int b = sample();
        wait(55 * kUs);
        return b;
    }
    void write(const Bytes &bytes)
    {
        for (auto v : bytes)
            for (int i = 0; i < 8; ++i) write_bit((v >> i) & 1);
    }
    Bytes read(std::size_t n)
    {
        Bytes out(n, 0);
        for (auto &v : out)
            for (int i = 0; i < 8; ++i) v = static_cast<std::uint8_t>(v | (read_bit() << i));
        return out;
    }
    // Read slots until one answers 1 (at most `limit`); the count.
    int wait_for_one(int limit)
    {
        int n = 0;
        while (n < limit && read_bit() == 0) ++n;
        return n;
    }
    void match(const vn::sim::RomCode &rom)
    {
        write({0x55});
        write(Bytes(rom.begin(), rom.end()));
    }
};

struct Session {
    std::vector<std::pair<Time, int>> edges;
    std::vector<int> numbers; // presences, slot counts of the waits
    std::vector<Bytes> reads;
    nlohmann::json reports = nlohmann::json::array();
    Time end = 0;
    // How many devices the line passed by at points of interest (hearing less only).
    std::size_t receivers_after_reset = 0, responders_converting = 0, quiet_after_match = 0, hearing_converting = 0;
};

std::vector<vn::sim::Ds18b20Setup> sensors()
{
    auto s = vn::sim::default_ds18b20_sensors(6);
    s[4].plugged = {{0, 900 * kMs}, {1200 * kMs, vn::sim::kNever}}; // away for a while
    s[5].faults = {{vn::sim::Ds18b20FaultKind::LateSample, {0, vn::sim::kNever}, 40 * kUs}};
    return s;
}

Session run_session(bool hearing_less)
{
    vn::sim::BoardDescription d;
    d.sensors = sensors();
    vn::test::BoardRig rig(d);
    auto &line = rig.node.onewire();
    line.set_hearing_less(hearing_less);
    Session out;
    rig.chip.port('A').add_listener(15, [&out](Time t, int level) { out.edges.emplace_back(t, level); });
    Master m(rig);
    m.wait(1 * kMs);

    // Everyone converts at 12 bits; the wait reads slots until all are done.
    out.numbers.push_back(m.reset());
    out.receivers_after_reset = line.receivers();
    m.write({0xCC, 0x44});
    m.wait_for_one(1);
    out.responders_converting = line.responders();

    out.hearing_converting = line.hearing_all();
    out.numbers.push_back(m.wait_for_one(20'000));
    // Each one's scratchpad, the others deselected; `quiet`, if given, takes
    // how many the line keeps quiet once a read has deselected them.
    const auto read_scratchpads = [&](std::size_t *quiet) {
        for (const auto &s : d.sensors) {
            out.numbers.push_back(m.reset());
            m.match(s.rom);
            m.write({0xBE});
            out.reads.push_back(m.read(9));
            if (quiet && *quiet == 0) *quiet = line.quiet();
        }
    };
    read_scratchpads(&out.quiet_after_match);
    // The first at 9 bits, copied to its EEPROM (the copy wait's slots answered 0).
    m.reset();
    m.match(d.sensors[0].rom);
    m.write({0x4E, 0x4B, 0x46, 0x1F});
    m.reset();
    m.match(d.sensors[0].rom);
    m.write({0x48});
    out.numbers.push_back(m.wait_for_one(1000));
    // Conversions of two lengths: the answers change while the wait goes on.
    m.reset();
    m.write({0xCC, 0x44});
    out.numbers.push_back(m.wait_for_one(20'000));
    // Falls inside the devices' busy window after a read slot's start: no slots of theirs.
    m.reset();
    m.write({0xCC, 0x44});
    for (int i = 0; i < 20; ++i) {
        m.low();
        m.wait(1 * kUs);
        m.release();
        m.wait(9 * kUs);
    }
    out.numbers.push_back(m.sample());
    // The unplugged sensor comes back while a conversion runs; a last round of readings.
    m.wait(400 * kMs);
    out.numbers.push_back(m.wait_for_one(20'000));
    read_scratchpads(nullptr);
    m.wait(1 * kMs);
    out.end = rig.board.now();
    for (const auto &model : rig.board.models())
        if (auto *ds = dynamic_cast<const vn::sim::Ds18b20Model *>(model.get())) out.reports.push_back(ds->device().report());
    return out;
}

TEST(LineHearing, PassingDevicesByChangesNothingTheyWouldShow)
{
    const Session all = run_session(false), less = run_session(true);
    ASSERT_EQ(all.reports.size(), 6u);
    EXPECT_EQ(less.end, all.end);
    EXPECT_EQ(less.numbers, all.numbers);
    EXPECT_EQ(less.reads, all.reads);
    ASSERT_EQ(less.edges.size(), all.edges.size());
    for (std::size_t i = 0; i < all.edges.size(); ++i)
        ASSERT_EQ(less.edges[i], all.edges[i]) << "edge " << i;
    for (std::size_t i = 0; i < all.reports.size(); ++i) EXPECT_EQ(less.reports[i], all.reports[i]) << "sensor " << i;

    // The session did what it is for: sensors converted and read, slots counted.
    EXPECT_GT(all.reports[0]["conversions"].get<int>(), 1);
    EXPECT_GT(all.reports[0]["slots"].get<int>(), 10'000);
    // With every device hearing every edge none is passed by...
    EXPECT_EQ(all.receivers_after_reset, 0u);
    EXPECT_EQ(all.responders_converting, 0u);
    EXPECT_EQ(all.quiet_after_match, 0u);
    // ...and hearing less, those taking the ROM command listen together
    // (not the late sampler, nor the one with a plug window ahead), the
    // converting ones answer together (all but the one with the plug
    // window) and the deselected are quiet.
    EXPECT_EQ(less.receivers_after_reset, 4u);
    EXPECT_EQ(less.responders_converting, 5u);
    EXPECT_EQ(less.hearing_converting, 1u);
    EXPECT_GE(less.quiet_after_match, 5u);
}

} // namespace
