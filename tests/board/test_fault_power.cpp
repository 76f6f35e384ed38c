// Power cut while the node writes its backup domain: at midnight, when the
// calendar moves the date on (the RTC counter brought back within the day,
// then the date saved in backup registers 2 and 3), and while it sets the
// clock for a master. The backup domain is what a battery keeps through the
// cut; the node is cut at every point where it changes (found by sampling
// the domain finely where it changes at all), and each of those states is
// powered up again. The node must then start, answer a valid request within
// one watchdog period, show a valid calendar, and keep the clock it had:
// exact before the writes and after them, the new one once the master has
// seen its set acknowledged. A cut in the middle of the writes may leave a
// calendar that is neither the old nor the new one; those cuts are counted
// and reported, with the time they span.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "board_harness.h"
#include "fault_master.h"
#include "frames.h"
#include "modbus_core.h"
#include "rtc.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_rtc.h"

using namespace vn;
using nlohmann::json;
using test::Bytes;
using test::rtu;

namespace {

constexpr sim::Time kReady = 1 * sim::kSecond;

// Seconds from 1 January 2000 00:00:00 to the calendar.
std::int64_t instant(int year, int month, int date, int hours, int minutes, int seconds)
{
    std::int64_t days = 0;
    for (int y = 2000; y < year; ++y) days += RTC_IsLeapYearFull(static_cast<uint16_t>(y)) ? 366 : 365;
    for (int m = 1; m < month; ++m) days += RTC_DaysInMonth(static_cast<uint16_t>(year), static_cast<uint8_t>(m));
    days += date - 1;
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

// A backup domain as a node leaves it, with the RTC counter at `counter`
// seconds into 31 December 2024 and that date saved.
json domain_at(std::uint32_t counter)
{
    json d = test::saved_backup_domain();
    d["backup"]["rtc"]["cnt"] = counter;
    return d;
}

struct Scenario {
    const char *name;
    std::uint32_t counter;      // at power-up, seconds into 31 December 2024
    sim::Time from, to;         // where the node writes its backup domain
    bool sets_clock;            // a master sets 15 June 2025 12:30:00 at kSet
};
constexpr sim::Time kSet = 1200 * sim::kMs;
const std::int64_t kOldStart = instant(2024, 12, 31, 0, 0, 0);
const std::int64_t kNewClock = instant(2025, 6, 15, 12, 30, 0);

Bytes set_clock_request()
{
    const std::uint16_t block[9] = {12, 30, 0, 15, 6, 2025, 0, 1, 0};
    Bytes f = {3, 16, 0, 200, 0, 9, 18};
    for (std::uint16_t v : block) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    }
    return rtu(f);
}

const Bytes kReadClock = rtu({3, 4, 0x04, 0xB1, 0, 9});  // input registers 1201..1209
const Bytes kReadStatus = rtu({3, 3, 0, 207, 0, 2});     // holding registers 207 (apply), 208 (status)

// ---- the sampling boot: the backup domain at each of its changes ----

struct Window {
    sim::Time from, to, step;
};

// Boots the scenario and writes to `file` every distinct backup domain seen
// at the sample times of `windows`, with its time, and the time at which a
// master saw its set acknowledged.
void record_domain(const Scenario &s, const std::vector<Window> &windows, const std::string &file)
{
    static const Scenario *sc;
    static const std::vector<Window> *ws;
    static const std::string *out;
    sc = &s;
    ws = &windows;
    out = &file;
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(ws->back().to + 700 * sim::kMs));
        node.node_board().load(domain_at(sc->counter));
        auto &q = node.serial();
        static sim::Time acknowledged = sim::kNever;
        if (sc->sets_clock) {
            q.send(set_clock_request(), kSet);
            // The master asks for the status every 5 ms until the set is reported.
            auto poll = std::make_shared<std::function<void(sim::Time)>>();
            *poll = [&node, &q, poll](sim::Time t) {
                q.send(kReadStatus, t);
                node.at(t + 4 * sim::kMs, [&node, poll, t] {
                    const auto &tx = node.serial().transmitted();
                    if (tx.size() >= 9 && tx[tx.size() - 3].value == 1 && tx.back().when > t) {
                        acknowledged = tx.back().when;
                        return;
                    }
                    (*poll)(t + 5 * sim::kMs);
                });
            };
            (*poll)(kSet + 10 * sim::kMs);
        }
        static json cuts = json::array();
        static std::string last;
        auto *bkp = node.chip().bkp;
        auto *rtc = node.chip().rtc;
        std::vector<sim::Time> times;
        for (const Window &w : *ws)
            for (sim::Time t = w.from; t <= w.to; t += w.step) times.push_back(t);
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        static std::vector<sim::Time> at;
        at = times;
        static std::size_t next = 0;
        static sim::Timer *sampler;
        sampler = new sim::Timer(node.board().events(), [&node, bkp, rtc] {
            const std::string key = std::to_string(bkp->dr(1)) + "," + std::to_string(bkp->dr(2)) + "," +
                                    std::to_string(bkp->dr(3)) + "," + std::to_string(rtc->counter()) + "," +
                                    std::to_string(rtc->prescaler()) + "," + std::to_string(rtc->alarm());
            if (key != last) {
                last = key;
                json state;
                node.node_board().save(state);
                cuts.push_back({{"at", at[next]}, {"state", state}});
            }
            if (++next < at.size()) sampler->at(at[next]);
        });
        sampler->at(at[0]);
        test::on_end(node, [](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            std::ofstream(*out) << json{{"cuts", cuts}, {"acknowledged", acknowledged}}.dump();
        });
        node.boot();
    });
}

json read_file(const std::string &path)
{
    std::ifstream in(path);
    return json::parse(in);
}

// ---- the power-up after a cut ----

struct PowerUp {
    bool answered = false;
    sim::Time answer_after = 0; // from the request to the end of the reply
    bool valid = false;
    std::int64_t clock = 0;     // the calendar read, in seconds from 2000
};

PowerUp power_up(const json &state, const std::string &file)
{
    static const json *st;
    static const std::string *out;
    st = &state;
    out = &file;
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(kReady + 600 * sim::kMs));
        node.node_board().load(*st);
        node.serial().send(kReadClock, kReady);
        test::on_end(node, [&node](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            const auto &tx = node.serial().transmitted();
            json r = {{"answered", false}};
            if (tx.size() == 23) {
                Bytes reply;
                for (const auto &b : tx) reply.push_back(b.value);
                std::vector<int> v;
                for (std::size_t i = 3; i < 21; i += 2) v.push_back(reply[i] << 8 | reply[i + 1]);
                const Bytes body(reply.begin(), reply.end() - 2);
                r["answered"] = reply[0] == 3 && reply[1] == 4 && reply[2] == 18 &&
                                test::crc16_bitwise(body) == (reply[21] | reply[22] << 8);
                r["after"] = tx.back().when - kReady;
                RTC_CalendarTypeDef c{};
                c.hours = static_cast<uint16_t>(v[0]);
                c.minutes = static_cast<uint16_t>(v[1]);
                c.seconds = static_cast<uint16_t>(v[2]);
                c.date = static_cast<uint16_t>(v[3]);
                c.month = static_cast<uint16_t>(v[4]);
                c.year = static_cast<uint16_t>(v[5]);
                r["valid"] = RTC_CalendarIsValid(&c) == 1 && v[8] == 0;
                r["clock"] = r["valid"].get<bool>() ? instant(v[5], v[4], v[3], v[0], v[1], v[2]) : 0;
            }
            std::ofstream(*out) << r.dump();
        });
        node.boot();
    });
    const json r = read_file(file);
    PowerUp p;
    p.answered = r["answered"];
    if (p.answered) {
        p.answer_after = r["after"];
        p.valid = r["valid"];
        p.clock = r["clock"];
    }
    return p;
}

// ---- the campaign ----

const Scenario kScenarios[] = {
    {"Midnight", 86'399, 900 * sim::kMs, 2200 * sim::kMs, false},
    {"ClockSetByTheMaster", 80'000, kSet, 2300 * sim::kMs, true},
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, EveryCutOfTheBackupDomainPowersUpAnsweringWithAValidCalendar)
{
    const Scenario &s = GetParam();
    const std::string dir = ::testing::TempDir();
    const std::string file = dir + "power-cut-" + s.name + ".json";

    // Where the domain changes, to 100 us; then every change there, to 40 ns
    // (a register access of the node's core takes 167 ns).
    record_domain(s, {{s.from, s.to, 100 * sim::kUs}}, file);
    const json coarse = read_file(file)["cuts"];
    ASSERT_GE(coarse.size(), 2u);
    std::vector<Window> fine{{s.from, s.from, 1}};
    for (std::size_t i = 1; i < coarse.size(); ++i) {
        const sim::Time t = coarse[i]["at"];
        fine.push_back({t - 101 * sim::kUs, t + sim::kUs, 40 * sim::kNs});
    }
    fine.push_back({s.to, s.to, 1});
    record_domain(s, fine, file);
    const json recorded = read_file(file);
    const json cuts = recorded["cuts"];
    const sim::Time acknowledged = recorded["acknowledged"];
    if (s.sets_clock) {
        ASSERT_LT(acknowledged, s.to) << "the master saw its set acknowledged";
    }

    // The writes span from the first change after the start to the last one.
    unsigned tried = 0, wrong = 0;
    sim::Time wrong_from = sim::kNever, wrong_to = 0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        const sim::Time at = cuts[k]["at"];
        SCOPED_TRACE("cut at " + std::to_string(sim::to_seconds(at)) + " s");
        const PowerUp p = power_up(cuts[k]["state"], file);
        ++tried;
        ASSERT_TRUE(p.answered) << "a valid request answered after the power-up";
        EXPECT_LE(p.answer_after, test::kWatchdogPeriod);
        EXPECT_TRUE(p.valid) << "a valid calendar";
        // The clock as it was at the cut, run on for the second of start-up.
        const std::int64_t old_clock = kOldStart + s.counter + std::int64_t(sim::to_seconds(at)) + 1;
        const std::int64_t new_clock = kNewClock + std::int64_t(sim::to_seconds(at >= kSet ? at - kSet : 0)) + 1;
        const bool is_old = std::llabs(p.clock - old_clock) <= 2;
        const bool is_new = s.sets_clock && std::llabs(p.clock - new_clock) <= 2;
        if (k == 0) {
            EXPECT_TRUE(is_old) << "before the writes: the clock as it was";
        }
        if (k + 1 == cuts.size()) {
            EXPECT_TRUE(s.sets_clock ? is_new : is_old) << "after the writes: the clock as it is";
        }
        if (s.sets_clock && at >= acknowledged) {
            EXPECT_TRUE(is_new) << "an acknowledged set is never lost";
        }
        if (!is_old && !is_new) {
            const json &dr = cuts[k]["state"]["backup"]["bkp"]["dr"];
            std::printf("  cut at %.7f s: backup registers 1..3 %04X %04X %04X, counter %u: the clock came up %+lld s off\n",
                        sim::to_seconds(at), dr[0].get<unsigned>(), dr[1].get<unsigned>(), dr[2].get<unsigned>(),
                        cuts[k]["state"]["backup"]["rtc"]["cnt"].get<unsigned>(),
                        static_cast<long long>(p.clock - (s.sets_clock ? new_clock : old_clock)));
            ++wrong;
            wrong_from = std::min(wrong_from, at);
            wrong_to = std::max(wrong_to, at);
        }
    }
    std::printf("[campaign] power cut, %s: %u cut points tried, %u left a wrong calendar%s\n", s.name, tried, wrong,
                wrong ? (" (cuts within " + std::to_string(sim::to_ns(wrong_to - wrong_from) / 1000) + " us)").c_str()
                      : "");
    EXPECT_GE(tried, 4u);
    // The counter is brought back within the day (or set) before the date is
    // saved, and the date goes in as two registers: a cut between those
    // writes leaves a clock a day behind, a month ahead, or (an invalid
    // date) the clock of a first power-up. The writes follow each other
    // within microseconds; this keeps them so. The host build costs only its
    // register accesses (about a microsecond from the counter to the date);
    // a shipped image runs the instructions between them as well, the date
    // and the time read once more after midnight among them (about 13 us).
    const sim::Time within = test::board_image() ? 20 * sim::kUs : 5 * sim::kUs;
    if (wrong) {
        EXPECT_LT(wrong_to - wrong_from, within);
    }
}

INSTANTIATE_TEST_SUITE_P(BackupDomain, PowerCut, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

} // namespace
