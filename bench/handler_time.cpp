// The USART1 interrupt's longest run on a shipped image, per request: the
// image boots on the emulated Cortex-M3 with no sensor, a master sends
// REQUEST COUNT times back to back (3.5 character times after each reply),
// and the core's own figure for the USART1 handler (entry to return) is
// printed with the number of replies. The longest run is the run in which a
// request's frame ends: decoding, the handler, the reply built and its
// transmission started.
//
//   vn_handler_time IMAGE REQUEST COUNT [--profile | --profile-pc]
//
// --profile samples the core's PC every 100 ns while the USART1 handler
// runs and prints, on stderr, the share of its time spent in each function.
// --profile-pc samples it every cycle (at 72 MHz) and prints, for the
// longest run, the cycles at each instruction address in address order:
// with the image's disassembly beside it, the cost of every instruction.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "handler_requests.h"
#include "tools/runner/node.h"
#include "sim/serial/sim_serial.h"
#include "sim/cortex/vn_cortex.h"

using namespace vn;

namespace {
constexpr int kUsart1Exception = 16 + 37;
}

int main(int argc, char **argv)
{
    static const bool by_pc = argc == 5 && std::strcmp(argv[4], "--profile-pc") == 0;
    const bool profile = argc == 5 && (std::strcmp(argv[4], "--profile") == 0 || by_pc);
    if (argc != 4 && !profile) {
        std::fprintf(stderr, "usage: %s IMAGE REQUEST COUNT [--profile | --profile-pc]\n", argv[0]);
        return 2;
    }
    static const bench::HandlerRequest *r = bench::find_handler_request(argv[2]);
    static const long count = std::atol(argv[3]);
    if (r == nullptr || count <= 0) {
        std::fprintf(stderr, "%s: unknown request '%s' or bad count '%s'\n", argv[0], argv[2], argv[3]);
        return 2;
    }
    constexpr sim::Time kStart = 1 * sim::kSecond; // after the start-up blink
    static const sim::Time char_time = 10 * sim::kSecond / 115200;
    static const sim::Time gap = (char_time * 35 + 9) / 10;

    runner::RunOptions o;
    o.realtime = false;
    o.firmware = argv[1];
    o.board.access_cycles = runner::kEmulatedAccessCycles;
    o.until = kStart + 60 * sim::kSecond;
    static runner::Node node(o);
    static long replies = 0;
    static sim::Time last_byte = 0;
    auto &q = node.serial();
    static sim::QueueEndpoint *qp = &q;
    // A reply ends with a silence; the next request follows 3.5 characters
    // after its last byte.
    static sim::Timer *next = nullptr;
    next = new sim::Timer(node.board().events(), [] {
        if (++replies >= count) {
            node.finish(0);
            return;
        }
        qp->send(r->frame, last_byte + gap);
    });
    q.on_byte = [](std::uint8_t, sim::Time when) {
        last_byte = when;
        next->at(when + 2 * char_time); // no byte follows within two characters: the reply has ended
    };
    node.at(kStart, [] { qp->send(r->frame, kStart); });
    // Samples of each run of the handler; the runs within a fifth of the
    // longest (those that end a request) are the profile.
    static std::vector<std::vector<std::string>> runs;
    static std::vector<std::vector<std::uint32_t>> pc_runs;
    static bool in_handler = false;
    static sim::Timer *sampler = nullptr;
    if (profile) {
        sampler = new sim::Timer(node.board().events(), [] {
            const cortex::Core *core = node.core();
            const bool now_in = core && core->current_exception() == kUsart1Exception;
            if (now_in) {
                if (!in_handler) {
                    runs.emplace_back();
                    pc_runs.emplace_back();
                }
                const std::uint32_t pc = core->reg(15);
                std::string f = core->image().function_at(pc);
                runs.back().push_back(f.substr(0, f.find('+')));
                if (by_pc) pc_runs.back().push_back(pc);
            }
            in_handler = now_in;
            sampler->at(node.board().now() + (by_pc ? sim::kUs / 72 : sim::kUs / 10));
        });
        sampler->at(kStart);
    }
    node.on_finish = [](int, const sim::HaltInfo *halt) {
        const cortex::Core *core = node.core();
        nlohmann::json j;
        j["request"] = r->name;
        j["replies"] = replies;
        j["halted"] = halt != nullptr;
        const auto &h = core ? core->stats().handlers : std::map<int, cortex::CoreStats::Handler>{};
        const auto it = h.find(kUsart1Exception);
        j["usart1_longest_us"] = it == h.end() ? 0.0 : sim::to_seconds(it->second.longest) * 1e6;
        std::printf("%s\n", j.dump().c_str());
        std::fflush(stdout);
        std::map<std::string, unsigned long> samples;
        std::size_t longest = 0, kept = 0;
        for (const auto &run : runs) longest = std::max(longest, run.size());
        for (const auto &run : runs) {
            if (run.size() * 5 < longest * 4) continue;
            ++kept;
            for (const std::string &f : run) samples[f]++;
        }
        if (by_pc && !pc_runs.empty()) {
            const auto &run = *std::max_element(pc_runs.begin(), pc_runs.end(),
                                                [](const auto &a, const auto &b) { return a.size() < b.size(); });
            std::map<std::uint32_t, unsigned> at;
            for (std::uint32_t pc : run) at[pc]++;
            std::fprintf(stderr, "longest run: %zu cycles\n", run.size());
            for (const auto &[pc, n] : at)
                std::fprintf(stderr, "%08x %4u  %s\n", pc, n, core->image().function_at(pc).c_str());
            return;
        }
        if (!samples.empty()) {
            std::fprintf(stderr, "%zu runs of the handler within a fifth of the longest (%.1f us):\n", kept,
                         double(longest) / 10.0);
            std::vector<std::pair<unsigned long, std::string>> by_share;
            unsigned long total = 0;
            for (const auto &[f, n] : samples) {
                by_share.emplace_back(n, f);
                total += n;
            }
            std::sort(by_share.rbegin(), by_share.rend());
            for (const auto &[n, f] : by_share)
                std::fprintf(stderr, "%6.1f %%  %.2f us/run  %s\n", 100.0 * double(n) / double(total),
                             double(n) / 10.0 / double(kept), f.c_str());
        }
    };
    node.boot();
    return 0;
}
