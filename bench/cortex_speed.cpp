// Speed of the emulated core running a shipped image, in fast mode: emulated
// instructions per wall second and simulated seconds per wall second, for an
// idle node and for a node whose slave port is polled back to back
// (function 03, one register, 3.5 character times after each reply), with
// SENSORS DS18B20s on the 1-Wire line (none by default). Also the turnaround
// the real instruction stream gives and the back-to-back transaction rate
// against the line's limit. Prints a JSON object.
//
//   vn_cortex_speed IMAGE idle|polled SECONDS [SENSORS] [--no-fast-forward]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/devices/ds18b20.h"
#include "frames.h"
#include "tools/runner/node.h"
#include "sim/serial/sim_serial.h"
#include "sim/cortex/vn_cortex.h"

using namespace vn;
using Bytes = std::vector<std::uint8_t>;

namespace {

// This process's CPU time: what the run cost, whatever else the machine runs.
double cpu_seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Polling {
    sim::Time request_end = 0;
    std::size_t got = 0;
    unsigned done = 0;
    double turnaround_sum_us = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // A last argument --no-fast-forward runs the image's polling loops in the emulator, iteration by iteration.
    bool fast_forward = true;
    if (argc > 1 && std::strcmp(argv[argc - 1], "--no-fast-forward") == 0) {
        fast_forward = false;
        --argc;
    }
    if (argc < 4 || argc > 5 || (std::strcmp(argv[2], "idle") != 0 && std::strcmp(argv[2], "polled") != 0)) {
        std::fprintf(stderr, "usage: %s IMAGE idle|polled SECONDS [SENSORS] [--no-fast-forward]\n", argv[0]);
        return 2;
    }
    const int sensors = argc == 5 ? std::atoi(argv[4]) : 0;
    if (sensors < 0 || sensors > 64) {
        std::fprintf(stderr, "%s: SENSORS must be 0 to 64\n", argv[0]);
        return 2;
    }
    const std::string image = argv[1];
    const bool polled = std::strcmp(argv[2], "polled") == 0;
    const double seconds = std::atof(argv[3]);
    constexpr sim::Time kStart = 1 * sim::kSecond; // after the start-up blink
    const sim::Time char_time = 10 * sim::kSecond / 115200;
    const sim::Time gap = (char_time * 35 + 9) / 10;

    runner::RunOptions o;
    o.realtime = false;
    o.firmware = image;
    o.board.access_cycles = runner::kEmulatedAccessCycles;
    o.board.sensors = sim::default_ds18b20_sensors(sensors);
    o.fast_forward = fast_forward;
    o.until = kStart + static_cast<sim::Time>(seconds * double(sim::kSecond));
    static runner::Node node(o);
    static Polling p;
    static double wall_start = 0, cpu_start = 0;
    static std::uint64_t insn_start = 0;
    static cortex::LoopSkipStats skip_start;
    const Bytes request = test::rtu({3, 3, 0, 0, 0, 1});
    const std::size_t reply_len = 7;

    node.at(kStart, [] {
        wall_start = wall_seconds();
        cpu_start = cpu_seconds();
        insn_start = node.core()->stats().instructions;
        skip_start = node.core()->loop_skip_stats();
    });
    if (polled) {
        auto &q = node.serial();
        auto send = [&q, request, char_time](sim::Time at) {
            q.send(request, at);
            p.request_end = at + request.size() * char_time;
        };
        q.on_byte = [send, reply_len, char_time, gap](std::uint8_t, sim::Time when) {
            if (++p.got == 1) p.turnaround_sum_us += sim::to_seconds(when - char_time - p.request_end) * 1e6;
            if (p.got < reply_len) return;
            p.got = 0;
            ++p.done;
            send(when + gap);
        };
        send(kStart);
    }
    node.on_finish = [&image, polled, seconds, sensors, request, reply_len, char_time](int, const sim::HaltInfo *halt) {
        const double wall = wall_seconds() - wall_start;
        const double cpu = cpu_seconds() - cpu_start;
        const std::uint64_t insns = node.core()->stats().instructions - insn_start;
        nlohmann::json j;
        j["image"] = image;
        j["mode"] = polled ? "polled" : "idle";
        j["sensors"] = sensors;
        j["simulated_s"] = seconds;
        j["wall_s"] = wall;
        j["simulated_s_per_wall_s"] = seconds / wall;
        j["cpu_s"] = cpu;
        j["simulated_s_per_cpu_s"] = seconds / cpu;
        j["instructions"] = insns;
        j["instructions_per_wall_s"] = double(insns) / wall;
        j["instructions_per_simulated_s"] = double(insns) / seconds;
        j["halted"] = halt != nullptr;
        j["fast_forward"] = node.board().fast_forward();
        const auto &ls = node.core()->loop_skip_stats();
        j["loop_skip"] = {{"entries", ls.entries - skip_start.entries},
                          {"iterations", ls.iterations - skip_start.iterations},
                          {"instructions", ls.instructions - skip_start.instructions},
                          {"jumps", ls.jumps - skip_start.jumps},
                          {"affine_jumps", ls.affine_jumps - skip_start.affine_jumps}};
        if (polled) {
            j["transactions"] = p.done;
            j["turnaround_us_mean"] = p.done ? p.turnaround_sum_us / p.done : 0.0;
            // The line's limit for the same bytes: request and reply back to back, no gaps.
            const double limit = 1.0 / sim::to_seconds(sim::Time(request.size() + reply_len) * char_time);
            j["transactions_per_s"] = p.done / seconds;
            j["line_limit_per_s"] = limit;
            j["line_utilisation"] = p.done / seconds / limit;
        }
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(stdout);
        std::_Exit(halt ? 1 : 0);
    };
    node.boot();
}
