// Times the main loop on the simulated board with N thermometers on the
// 1-Wire line (fast mode). Prints a JSON object.
//
//   vn_onewire_timing passes SENSORS SECONDS
//     the simulated length of each pass (watched every 20 us) beside the
//     bound that the firmware's slot table and the 9-bit conversion give;
//   vn_onewire_timing speed SENSORS SECONDS [off]
//     simulated seconds per wall-clock second from 3 s (start-up done, even
//     with 64 sensors) to 3 s + SECONDS, with nothing watching; `off` runs
//     with fast-forward off (the firmware's wait loops read by read).
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/runner/node.h"

extern "C" volatile uint32_t main_loop_passes;

using namespace vn;

namespace {

// The firmware's slot table, in microseconds: a reset is 480 low, 70 to the
// sample, 410 after it; every write or read slot is 58.
constexpr double kResetUs = 480 + 70 + 410;
constexpr double kSlotUs = 58;
constexpr double kConversionUs = 93'750; // 9 bits

// One pass: Skip ROM and Convert T, the wait (one read slot when nobody
// converts), then per sensor Match ROM, Read Scratchpad, nine bytes, and the
// reset of the temperature conversion.
double slot_bound_ms(int sensors)
{
    double us = kResetUs + 16 * kSlotUs;
    us += sensors > 0 ? kConversionUs + kSlotUs : kSlotUs;
    us += sensors * (2 * kResetUs + (10 + 9) * 8 * kSlotUs);
    return us / 1000;
}

double wall_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The process's CPU time: on a loaded host it stays near what the run
// needs, where the wall clock also counts the time others had the cores.
double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Run {
    std::vector<sim::Time> pass_ends;
    double wall_first = 0;
    double cpu_first = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "passes";
    const int sensors = argc > 2 ? std::atoi(argv[2]) : 30;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
    const sim::Time start = 3 * sim::kSecond;

    runner::RunOptions o;
    o.realtime = false;
    o.until = static_cast<sim::Time>(seconds * double(sim::kSecond)) + (mode == "speed" ? start : 0);
    o.board.sensors = sim::default_ds18b20_sensors(sensors);
    o.fast_forward = !(argc > 4 && std::string(argv[4]) == "off");
    static runner::Node node(o);
    static Run run;
    static nlohmann::json j;
    j["sensors"] = sensors;
    j["fast_forward"] = o.fast_forward;

    if (mode == "speed") {
        node.at(start, [] {
            run.wall_first = wall_seconds();
            run.cpu_first = cpu_seconds();
        });
        node.on_finish = [start](int, const sim::HaltInfo *halt) {
            const double wall = wall_seconds() - run.wall_first;
            const double cpu = cpu_seconds() - run.cpu_first;
            const double simulated = sim::to_seconds(node.board().now() - start);
            j["halted"] = halt != nullptr;
            j["simulated_s"] = simulated;
            j["wall_s"] = wall;
            j["speed"] = simulated / wall;
            j["cpu_s"] = cpu;
            j["speed_cpu"] = simulated / cpu;
            std::printf("%s\n", j.dump(2).c_str());
            std::fflush(stdout);
            std::_Exit(halt ? 1 : 0);
        };
        node.boot();
    }

    // A pass ends when the firmware counts it.
    static sim::Timer watch(node.board().events(), [] {
        static std::uint32_t seen = 0;
        if (main_loop_passes != seen) {
            seen = main_loop_passes;
            run.pass_ends.push_back(node.board().now());
        }
        watch.at(node.board().now() + 20 * sim::kUs);
    });
    watch.at(0);
    node.on_finish = [sensors](int, const sim::HaltInfo *halt) {
        j["halted"] = halt != nullptr;
        j["passes"] = run.pass_ends.size();
        double sum = 0, lo = 1e18, hi = 0;
        for (std::size_t k = 1; k < run.pass_ends.size(); ++k) {
            const double ms = sim::to_seconds(run.pass_ends[k] - run.pass_ends[k - 1]) * 1e3;
            sum += ms;
            lo = std::min(lo, ms);
            hi = std::max(hi, ms);
        }
        const std::size_t n = run.pass_ends.size() > 1 ? run.pass_ends.size() - 1 : 0;
        j["pass_ms"] = {{"mean", n ? sum / double(n) : 0.0}, {"min", n ? lo : 0.0}, {"max", hi}};
        j["slot_bound_ms"] = slot_bound_ms(sensors);
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(stdout);
        std::_Exit(n > 0 ? 0 : 1);
    };
    node.boot();
}
