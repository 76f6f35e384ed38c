// The 1-Wire bus against the node's own interrupts. Thirty DS18B20s on the
// line while a master keeps the slave port busy back to back with the
// largest requests the register map answers (a write of 123 holding
// registers, a read of 125, a read of 1000 coils), whose frames end in
// interrupts that run for long stretches on the chip. Every search of the
// bus, at start-up and on every rescan, must find all thirty, and every
// reading must be its sensor's temperature. The master starts at a random
// phase (seeded, so a run can be repeated), so that its interrupts meet the
// bus at every step of a search: a reset's presence window above all.
//
// On the host build computation takes no simulated time, so only the shipped
// images (the same sources with VN_BOARD_IMAGE) can show an interrupt that
// lands in the middle of a bus step; the host build runs the same checks.
//
// Runs: VN_BUS_LOAD_RUNS boots and as many rescans (20 by default; the soak
// runs 200), VN_BUS_LOAD_SEED the seed (1 by default). Each boot is a test
// of its own, and so is each group of four rescans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "board_harness.h"
#include "firmware_access.h"
#include "frames.h"
#include "main.h"
#include "modbus_core.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::kUs;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kSensors = 30;
constexpr Time kChar = 10 * kSecond / 115'200;
constexpr Time kGap = 4 * kChar;               // 3.5 character times, rounded up
constexpr Time kResponseTimeout = 100 * kMs;   // the master's; a reply starts well within it
constexpr Time kFirstRequest = 520 * kMs;      // the slave port listens from about 511 ms on

unsigned env_count(const char *name, unsigned fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<unsigned>(n) : fallback;
}
unsigned runs() { return env_count("VN_BUS_LOAD_RUNS", 20); }
unsigned seed() { return env_count("VN_BUS_LOAD_SEED", 1); }

double celsius(int i) { return 18.0 + 0.5 * i; } // 9-bit steps: read exactly

Bytes write_123()
{
    Bytes body = {3, 16, 0, 32, 0, 123, 246};
    for (unsigned i = 0; i < 123; ++i) {
        body.push_back(std::uint8_t(i));
        body.push_back(std::uint8_t(0x40 + i));
    }
    return test::rtu(body);
}

struct Request {
    Bytes frame;
    std::size_t reply_size;
    Bytes reply_head; // the reply's first bytes
};

const std::vector<Request> &cycle()
{
    static const std::vector<Request> requests = {
        {write_123(), 8, {3, 16, 0, 32, 0, 123}},
        {test::rtu({3, 3, 0, 0, 0, 125}), 255, {3, 3, 250}},
        {test::rtu({3, 1, 0, 0, 0x03, 0xE8}), 130, {3, 1, 125}},
    };
    return requests;
}

// Sends the cycle's requests back to back from `start`, each 4 characters
// after the previous reply's last byte (or after the response time-out when
// none came), and checks each reply's length and head.
class LoadMaster {
public:
    LoadMaster(runner::Node &node, Time start)
        : node_(node), q_(node.serial()),
          silence_(node.board().events(), [this] { reply_ended(); }),
          timeout_(node.board().events(), [this] { timed_out(); })
    {
        q_.on_byte = [this](std::uint8_t b, Time when) {
            got_.push_back(b);
            last_ = when;
            timeout_.cancel();
            silence_.at(when + 2 * kChar); // nothing within two characters: the reply is over
        };
        node_.at(start, [this, start] { send(start); });
    }

    unsigned replies = 0, wrong = 0, timeouts = 0;
    std::string first_wrong;

private:
    void send(Time at)
    {
        const Request &r = cycle()[next_ % cycle().size()];
        got_.clear();
        q_.send(r.frame, at);
        timeout_.at(at + Time(r.frame.size()) * kChar + kResponseTimeout);
    }
    void reply_ended()
    {
        const Request &r = cycle()[next_ % cycle().size()];
        const bool right = got_.size() == r.reply_size && std::equal(r.reply_head.begin(), r.reply_head.end(), got_.begin()) &&
                           test::rtu(Bytes(got_.begin(), got_.end() - 2)) == got_;
        ++replies;
        if (!right && wrong++ == 0) first_wrong = test::hex(got_);
        ++next_;
        send(last_ + kGap);
    }
    void timed_out()
    {
        ++timeouts;
        ++next_;
        send(node_.board().now());
    }

    runner::Node &node_;
    sim::QueueEndpoint &q_;
    sim::Timer silence_, timeout_;
    Bytes got_;
    Time last_ = 0;
    unsigned next_ = 0;
};

runner::RunOptions thirty_sensors(Time until)
{
    runner::RunOptions o = test::fast_run(until);
    for (int i = 0; i < kSensors; ++i) {
        sim::Ds18b20Setup s;
        s.rom = sim::rom_from_seed(std::uint64_t(i) + 1);
        s.temperature = sim::TemperatureProfile::constant(celsius(i));
        o.board.sensors.push_back(s);
    }
    return o;
}

// What the node shows now: thirty found, every one listed once, every
// reading its sensor's. Empty when all is right.
std::string check_sensors(runner::Node &node, const runner::RunOptions &o)
{
    std::string out;
    const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
    if (data.InRegs.num_Tsens != kSensors)
        out += " sensor count " + std::to_string(data.InRegs.num_Tsens) + " instead of 30;";
    unsigned missing = 0, wrong = 0;
    std::string wrong_at;
    for (int i = 0; i < kSensors; ++i) {
        const int k = test::firmware_sensor_index(node, o.board.sensors[std::size_t(i)].rom);
        if (k < 0 || k >= kSensors) {
            ++missing;
            continue;
        }
        const auto expect = static_cast<std::int16_t>(std::lround(celsius(i) * 10));
        const auto got = static_cast<std::int16_t>(data.InRegs.sens_Temp[k]);
        if (got != expect && wrong++ == 0)
            wrong_at = " (sensor " + std::to_string(i + 1) + " reads " + std::to_string(got) + " for " +
                       std::to_string(expect) + ")";
    }
    if (missing) out += " " + std::to_string(missing) + " sensors not found;";
    if (wrong) out += " " + std::to_string(wrong) + " readings wrong" + wrong_at + ";";
    return out;
}

// Calls `fn` once, when main_loop_passes has reached `passes`.
void when_passes(runner::Node &node, std::uint32_t passes, std::function<void()> fn)
{
    static sim::Timer *poll;
    static std::function<void()> pending;
    static std::uint32_t target;
    target = passes;
    pending = std::move(fn);
    if (poll == nullptr) {
        poll = new sim::Timer(node.board().events(), [&node] {
            if (FIRMWARE(node, main_loop_passes) >= target) {
                auto f = std::move(pending);
                pending = nullptr;
                if (f) f();
                return;
            }
            poll->at(node.board().now() + kMs);
        });
    }
    poll->at(node.board().now() + kMs);
}

// The phase of boot b: the seed's b-th draw, about one cycle of the three
// requests wide.
Time boot_phase(unsigned b)
{
    std::mt19937 rng(seed());
    std::uniform_int_distribution<Time> phase(0, 60 * kMs);
    Time t = 0;
    for (unsigned i = 0; i <= b; ++i) t = phase(rng);
    return kFirstRequest + t / kUs * kUs;
}

class BusUnderLoadBoot : public ::testing::TestWithParam<unsigned> {};

TEST_P(BusUnderLoadBoot, ThirtySensorsFound)
{
    static Time start;
    static unsigned boot;
    boot = GetParam();
    start = boot_phase(boot);
    test::in_fresh_boot([] {
        static runner::RunOptions o = thirty_sensors(8 * kSecond);
        runner::Node node(o);
        static LoadMaster *master;
        master = new LoadMaster(node, start);
        static std::string found;
        static bool checked;
        node.at(kFirstRequest, [&node] {
            when_passes(node, 1, [&node] {
                checked = true;
                found = check_sensors(node, o);
                node.finish(0);
            });
        });
        test::on_end(node, [](int, const sim::HaltInfo *halt) {
            const std::string at = "boot " + std::to_string(boot + 1) + " (seed " + std::to_string(seed()) +
                                   "), master from " + std::to_string(double(start) / double(kMs)) + " ms:";
            EXPECT_EQ(halt, nullptr) << at;
            EXPECT_TRUE(checked) << at << " the first pass did not end in time";
            EXPECT_EQ(found, "") << at << found;
            EXPECT_GT(master->replies, 20u) << at << " the master kept the port busy";
            EXPECT_EQ(master->wrong, 0u) << at << " first wrong reply: " << master->first_wrong;
            EXPECT_EQ(master->timeouts, 0u) << at;
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(BusUnderLoad, BusUnderLoadBoot, ::testing::Range(0u, runs()));

// Rescans run in boots of kRescansPerBoot each, so that one test stays
// short on a busy machine; boot b draws its phases from the seed and b.
constexpr unsigned kRescansPerBoot = 4;

class BusUnderLoadRescans : public ::testing::TestWithParam<unsigned> {};

TEST_P(BusUnderLoadRescans, ThirtySensorsFound)
{
    static unsigned batch, n;
    batch = GetParam();
    n = std::min(kRescansPerBoot, runs() - batch * kRescansPerBoot);
    test::in_fresh_boot([] {
        static std::mt19937 rng(seed() * 1000u + batch);
        static runner::RunOptions o = thirty_sensors(Time(n) * 4 * kSecond + 10 * kSecond);
        runner::Node node(o);
        static LoadMaster *master;
        master = new LoadMaster(node, kFirstRequest + std::uniform_int_distribution<Time>(0, 60 * kMs)(rng) / kUs * kUs);
        static unsigned done;
        static std::vector<std::string> problems;
        static std::function<void()> next_rescan;
        next_rescan = [&node] {
            if (done == n) {
                node.finish(0);
                return;
            }
            // A rescan asked for at a random moment of a pass: it runs at the
            // next pass's start; the pass after it has read every sensor.
            const Time delay = std::uniform_int_distribution<Time>(0, 80 * kMs)(rng) / kUs * kUs;
            node.at(node.board().now() + delay, [&node] {
                FIRMWARE(node, MB_DATA).InRegs.num_Tsens = 0xFFFF; // a rescan writes it again
                FIRMWARE(node, init_sens) = 1;
                const std::uint32_t passes = FIRMWARE(node, main_loop_passes);
                when_passes(node, passes + 2, [&node] {
                    ++done;
                    const std::string found = check_sensors(node, o);
                    if (!found.empty())
                        problems.push_back("rescan " + std::to_string(batch * kRescansPerBoot + done) + " (seed " +
                                           std::to_string(seed()) + ") at " +
                                           std::to_string(double(node.board().now()) / double(kSecond)) + " s:" + found);
                    next_rescan();
                });
            });
        };
        node.at(kFirstRequest, [&node] { when_passes(node, 1, [] { next_rescan(); }); });
        test::on_end(node, [](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            EXPECT_EQ(done, n) << "rescans carried out";
            EXPECT_TRUE(problems.empty()) << problems.size() << " of " << n << " rescans went wrong";
            for (const std::string &p : problems) ADD_FAILURE() << p;
            EXPECT_EQ(master->wrong, 0u) << "first wrong reply: " << master->first_wrong;
            EXPECT_EQ(master->timeouts, 0u);
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(BusUnderLoad, BusUnderLoadRescans,
                         ::testing::Range(0u, (runs() + kRescansPerBoot - 1) / kRescansPerBoot));

} // namespace
