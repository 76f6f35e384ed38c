// Fault campaigns on the slave port: a master polls back to back, reading
// and writing, and between its requests the line misbehaves: noise bursts,
// truncated frames, bytes lost in the middle of a frame, an overrun storm,
// the master gone in the middle of a frame, a second master's burst of the
// largest requests the map answers (the longest handler runs on the images,
// landing inside the node's 1-Wire pass). After each fault the node must
// answer a valid request again within one watchdog period, and no reading
// may ever disagree with an acknowledged write (see fault_master.h). Each
// campaign is a table of cases run in one boot; it reports what it tried.
#include <gtest/gtest.h>

#include <cstdio>

#include "board_harness.h"
#include "chip/irq.h"
#include "fault_master.h"
#include "firmware_access.h"
#include "largest_requests.h"
#include "modbus_core.h"
#include "modbus_diag.h"

using namespace vn;
using test::Bytes;
using test::FaultMaster;
using test::FaultSpan;
using test::kChar;
using test::LineFault;

namespace {

constexpr sim::Time kReady = 1 * sim::kSecond; // start-up (blink) is over
constexpr sim::Time kHalfChar = kChar / 2;     // no idle line between two pieces

std::string ms(sim::Time t) { return std::to_string(sim::to_ns(t) / 1000) + "us"; }

// ---- the faults ----

// Random bytes, some of them with a framing error, then the next request
// after `gap` (under one character time the request joins the noise).
LineFault noise_burst(std::size_t length, sim::Time gap, bool framing_errors)
{
    return {"noise", [=](FaultMaster &m, sim::Time at) {
                const Bytes bytes = m.noise(length);
                std::vector<bool> damaged(length);
                if (framing_errors)
                    for (std::size_t i = 0; i < length; i += 3) damaged[i] = true;
                const sim::Time end = m.put_damaged(bytes, damaged, at);
                return FaultSpan{end, end + gap};
            }};
}

// The first `keep` bytes of a valid request (at most all but one).
LineFault truncated_frame(std::size_t keep, sim::Time gap)
{
    return {"truncated", [=](FaultMaster &m, sim::Time at) {
                const Bytes frame = m.random_request();
                const Bytes piece(frame.begin(), frame.begin() + static_cast<long>(std::min(keep, frame.size() - 1)));
                const sim::Time end = m.put(piece, at);
                return FaultSpan{end, end + gap};
            }};
}

// A request that loses `count` bytes at `where` (a fraction of its length)
// on the wire: the node sees a damaged frame; the master, having had no
// answer, goes on after its response time-out.
LineFault bytes_lost(std::size_t count, double where)
{
    return {"bytes lost", [=](FaultMaster &m, sim::Time at) {
                Bytes frame = m.random_request();
                const auto from = static_cast<std::size_t>(where * double(frame.size() - count));
                frame.erase(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(from + count));
                const sim::Time end = m.put(frame, at);
                return FaultSpan{end, end + test::kResponseTimeout};
            }};
}

// The serial interrupt held off for `blocked` while characters keep coming
// (valid read requests back to back, or noise): every character after the
// first finds the last one unread. Reads only: the node may well carry out
// the last request of the stream, and a write the master never saw
// acknowledged would leave it not knowing what the node holds.
LineFault overrun_storm(sim::Time blocked, bool requests)
{
    return {"overrun storm", [=](FaultMaster &m, sim::Time at) {
                sim::Nvic *nvic = &m.node().board().nvic();
                constexpr std::uint32_t kBit = 1u << (USART1_IRQn - 32);
                m.node().at(at, [nvic] { nvic->write(0x180 + 4, kBit, 4); });  // ICER1
                Bytes stream;
                while (sim::Time(stream.size()) * kChar < blocked + 2 * kChar) {
                    const Bytes more = requests ? m.random_read() : m.noise(16);
                    stream.insert(stream.end(), more.begin(), more.end());
                }
                m.put(stream, at);
                const sim::Time release = at + blocked;
                m.node().at(release, [nvic] { nvic->write(0x100 + 4, kBit, 4); }); // ISER1
                const sim::Time end = std::max(release, at + sim::Time(stream.size()) * kChar);
                return FaultSpan{end, end + test::kRequestGap};
            }};
}

// The master stops after `keep` bytes of a request and is silent for
// `silence`; the node must answer it at once when it comes back.
LineFault master_gone(std::size_t keep, sim::Time silence)
{
    return {"master gone", [=](FaultMaster &m, sim::Time at) {
                const Bytes frame = m.random_request();
                const Bytes piece(frame.begin(), frame.begin() + static_cast<long>(std::min(keep, frame.size() - 1)));
                const sim::Time back = m.put(piece, at) + silence;
                return FaultSpan{back, back};
            }};
}

// The largest requests the map answers from a second master, after the
// master's request by `phase` (a random phase against the node's 1-Wire
// pass), with a rescan or without.
LineFault largest_burst(sim::Time phase, bool rescan)
{
    LineFault f = test::largest_requests({}, rescan);
    f.inject = [phase, rescan](FaultMaster &m, sim::Time at) {
        runner::Node *node = &m.node();
        return test::put_largest_requests(
            m, at + phase, [node]() -> const MB_DataStructureTypeDef & { return FIRMWARE(*node, MB_DATA); }, rescan);
    };
    return f;
}

// ---- the campaigns ----

struct Campaign {
    const char *name;
    std::vector<LineFault> faults;
    bool expect_overruns = false;
    unsigned long replies_at_least = 0; // bytes the node sent to the second master
};
void PrintTo(const Campaign &c, std::ostream *os) { *os << c.name; }

std::vector<LineFault> noise_cases()
{
    std::vector<LineFault> v;
    for (std::size_t length : {1, 3, 8, 25, 80, 260})
        for (sim::Time gap : {kHalfChar, test::kRequestGap, 20 * sim::kMs})
            for (bool fe : {false, true}) v.push_back(noise_burst(length, gap, fe));
    return v; // 36
}

std::vector<LineFault> truncated_cases()
{
    std::vector<LineFault> v;
    for (std::size_t keep : {1, 2, 3, 5, 7, 200})
        for (sim::Time gap : {kHalfChar, test::kRequestGap, 20 * sim::kMs, 300 * sim::kMs})
            v.push_back(truncated_frame(keep, gap));
    return v; // 24
}

std::vector<LineFault> lost_cases()
{
    std::vector<LineFault> v;
    for (std::size_t count : {1, 2, 3})
        for (double where : {0.2, 0.5, 1.0})
            for (int repeat = 0; repeat < 3; ++repeat) v.push_back(bytes_lost(count, where));
    return v; // 27
}

std::vector<LineFault> overrun_cases()
{
    std::vector<LineFault> v;
    for (sim::Time blocked : {3 * kChar, 2 * sim::kMs, 20 * sim::kMs, 200 * sim::kMs, 450 * sim::kMs, 600 * sim::kMs})
        for (bool requests : {true, false}) v.push_back(overrun_storm(blocked, requests));
    return v; // 12
}

std::vector<LineFault> gone_cases()
{
    std::vector<LineFault> v;
    for (std::size_t keep : {1, 4, 9})
        for (sim::Time silence : {1 * sim::kMs, 50 * sim::kMs, 499 * sim::kMs, 501 * sim::kMs, 1500 * sim::kMs})
            v.push_back(master_gone(keep, silence));
    return v; // 15
}

std::vector<LineFault> largest_cases()
{
    std::vector<LineFault> v;
    for (sim::Time phase : {0 * sim::kMs, 1 * sim::kMs, 7 * sim::kMs, 13 * sim::kMs})
        for (bool rescan : {false, true}) v.push_back(largest_burst(phase, rescan));
    return v; // 8
}

const Campaign kCampaigns[] = {
    {"NoiseBurstsBetweenPolls", noise_cases()},
    {"TruncatedFramesBetweenPolls", truncated_cases()},
    {"BytesLostInTheMiddleOfAFrame", lost_cases()},
    {"OverrunStorm", overrun_cases(), true},
    {"MasterGoneMidFrame", gone_cases()},
    // Per burst: 255 + 8 + 255 + 130 + 8 bytes of replies, and 8 more for the rescan's echo.
    {"LargestRequestsBetweenPolls", largest_cases(), false, 4 * 656 + 4 * 664},
};

class PortFaults : public ::testing::TestWithParam<Campaign> {};

TEST_P(PortFaults, NodeAnswersAgainWithinOneWatchdogPeriodAndLosesNoAcknowledgedWrite)
{
    static const Campaign *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(60 * sim::kSecond));
        static FaultMaster *master;
        static bool done;
        master = new FaultMaster(node, 20240531u);
        master->on_done = [&node] {
            done = true;
            node.finish(0);
        };
        master->run(kReady, c->faults, 3);
        test::on_end(node, [&node](int, const sim::HaltInfo *halt) {
            const test::CampaignStats &s = master->stats();
            std::printf("[campaign] %s: %lu faults tried, %lu requests (%lu answered, %lu sent again), %lu acknowledged "
                        "writes, %lu readings compared, worst recovery %s, %lu stray bytes\n",
                        c->name, s.faults, s.requests, s.answered, s.retries, s.acknowledged_writes, s.readings,
                        ms(s.worst_recovery).c_str(), s.stray_bytes);
            EXPECT_EQ(halt, nullptr);
            EXPECT_TRUE(done) << "the campaign ran to its end";
            EXPECT_EQ(s.faults, c->faults.size());
            EXPECT_TRUE(s.clean());
            for (const std::string &p : s.problems) ADD_FAILURE() << p;
            EXPECT_LE(s.worst_recovery, test::kWatchdogPeriod);
            // The node's own image agrees with every acknowledged write.
            const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
            const auto *hold = reinterpret_cast<const std::uint16_t *>(&data.HoldRegs);
            for (unsigned i = 0; i < FaultMaster::kHolding; ++i) {
                if (FaultMaster::kept(i)) {
                    EXPECT_EQ(hold[i], master->holding(i)) << "holding register " << i;
                }
            }
            for (unsigned i = 0; i < FaultMaster::kCoils; ++i)
                EXPECT_EQ(((data.Coils.coils[i / 16].all >> (i % 16)) & 1u) != 0, master->coil(i)) << "coil " << i;
            EXPECT_GE(s.stray_bytes, c->replies_at_least) << "the node answered the second master";
            if (c->expect_overruns) {
                EXPECT_GT(node.chip().serial(1).overruns(), 100u) << "a storm of overruns";
                EXPECT_GT(FIRMWARE(node, MB_DIAG).Counters.BusCharacterOverrun, 0u);
            }
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Campaign, PortFaults, ::testing::ValuesIn(kCampaigns),
                         [](const ::testing::TestParamInfo<Campaign> &i) { return std::string(i.param.name); });

} // namespace
