// The soak: the node on the simulated board for a long stretch of simulated
// time (an hour by default), polled back to back by the fault campaigns'
// master with a line fault of every kind injected at random between its
// requests, every reply checked against the acknowledged writes. Prints one
// JSON object: requests served, faults injected (by kind), anything lost,
// and the process's memory as the run goes (resident, and the heap in use,
// which a leak would grow; under the sanitizers the resident size also holds
// the freed blocks they keep in quarantine). Exit status 0 when nothing was
// lost, 1 otherwise.
//
//   vn_soak [DURATION_SECONDS [SEED]]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chip/irq.h"
#include "fault_master.h"
#include "modbus_core.h"
#include "modbus_diag.h"

using namespace vn;
using test::Bytes;
using test::FaultMaster;
using test::FaultSpan;
using test::kChar;
using test::LineFault;

// Live heap bytes, from the sanitizers' allocator when it is linked in.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Heap in use (allocated and not yet freed), in KB: what a leak would grow.
long heap_kb()
{
    if (__sanitizer_get_current_allocated_bytes) return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

// Resident memory of this process, in KB.
long resident_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One fault of a kind picked at random, with random parameters in the
// ranges of the campaigns' tables.
LineFault random_fault(FaultMaster &m)
{
    const sim::Time gaps[] = {kChar / 2, test::kRequestGap, 20 * sim::kMs};
    switch (m.uniform(0, 4)) {
    case 0: {
        const std::size_t length = m.uniform(1, 260);
        const sim::Time gap = gaps[m.uniform(0, 2)];
        const bool damaged = m.uniform(0, 1) != 0;
        return {"noise", [=](FaultMaster &fm, sim::Time at) {
                    std::vector<bool> fe(length);
                    if (damaged)
                        for (std::size_t i = 0; i < length; i += 3) fe[i] = true;
                    const sim::Time end = fm.put_damaged(fm.noise(length), fe, at);
                    return FaultSpan{end, end + gap};
                }};
    }
    case 1: {
        const sim::Time gap = m.uniform(0, 3) == 3 ? 300 * sim::kMs : gaps[m.uniform(0, 2)];
        return {"truncated", [=](FaultMaster &fm, sim::Time at) {
                    const Bytes frame = fm.random_request();
                    const Bytes piece(frame.begin(), frame.begin() + fm.uniform(1, unsigned(frame.size() - 1)));
                    const sim::Time end = fm.put(piece, at);
                    return FaultSpan{end, end + gap};
                }};
    }
    case 2:
        return {"bytes lost", [](FaultMaster &fm, sim::Time at) {
                    Bytes frame = fm.random_request();
                    const unsigned count = fm.uniform(1, 3);
                    const unsigned from = fm.uniform(0, unsigned(frame.size()) - count);
                    frame.erase(frame.begin() + from, frame.begin() + from + count);
                    const sim::Time end = fm.put(frame, at);
                    return FaultSpan{end, end + test::kResponseTimeout};
                }};
    case 3: {
        const sim::Time blocked = sim::Time(m.uniform(3, 7000)) * kChar; // up to 600 ms
        return {"overrun storm", [=](FaultMaster &fm, sim::Time at) {
                    sim::Nvic *nvic = &fm.node().board().nvic();
                    constexpr std::uint32_t kBit = 1u << (USART1_IRQn - 32);
                    fm.node().at(at, [nvic] { nvic->write(0x180 + 4, kBit, 4); });
                    Bytes stream;
                    while (sim::Time(stream.size()) * kChar < blocked + 2 * kChar) {
                        const Bytes more = fm.random_read();
                        stream.insert(stream.end(), more.begin(), more.end());
                    }
                    fm.put(stream, at);
                    fm.node().at(at + blocked, [nvic] { nvic->write(0x100 + 4, kBit, 4); });
                    const sim::Time end = std::max(at + blocked, at + sim::Time(stream.size()) * kChar);
                    return FaultSpan{end, end + test::kRequestGap};
                }};
    }
    default: {
        const sim::Time silence = sim::Time(m.uniform(1, 2000)) * sim::kMs;
        return {"master gone", [=](FaultMaster &fm, sim::Time at) {
                    const Bytes frame = fm.random_request();
                    const Bytes piece(frame.begin(), frame.begin() + fm.uniform(1, unsigned(frame.size() - 1)));
                    const sim::Time back = fm.put(piece, at) + silence;
                    return FaultSpan{back, back};
                }};
    }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1u);
    if (!(seconds >= 10)) {
        std::fprintf(stderr, "usage: vn_soak [DURATION_SECONDS (10 or more) [SEED]]\n");
        return 2;
    }
    const sim::Time end = static_cast<sim::Time>(seconds * double(sim::kSecond));

    runner::RunOptions o;
    o.realtime = false;
    o.until = end;
    static runner::Node node(o);
    static FaultMaster master(node, seed);
    static nlohmann::json memory = nlohmann::json::array();
    static long start_kb = 0, start_heap_kb = 0;
    master.run_endless(sim::kSecond, random_fault, 20);

    // Memory once the node runs, then every simulated five minutes.
    static sim::Timer *sample = nullptr;
    sample = new sim::Timer(node.board().events(), [] {
        const long kb = resident_kb(), heap = heap_kb();
        if (!start_kb) {
            start_kb = kb;
            start_heap_kb = heap;
        }
        memory.push_back({{"t_s", sim::to_seconds(node.board().now())}, {"rss_kb", kb}, {"heap_kb", heap}});
        sample->at(node.board().now() + 300 * sim::kSecond);
    });
    sample->at(10 * sim::kSecond);

    node.on_finish = [seed](int, const sim::HaltInfo *halt) {
        const test::CampaignStats &s = master.stats();
        // The node's own image against every acknowledged write.
        unsigned image_differs = 0;
        const auto *hold = reinterpret_cast<const std::uint16_t *>(&MB_DATA.HoldRegs);
        for (unsigned i = 0; i < FaultMaster::kHolding; ++i) image_differs += hold[i] != master.holding(i);
        for (unsigned i = 0; i < FaultMaster::kCoils; ++i)
            image_differs += (((MB_DATA.Coils.coils[i / 16].all >> (i % 16)) & 1u) != 0) != master.coil(i);
        const long end_kb = resident_kb(), end_heap_kb = heap_kb();
        memory.push_back({{"t_s", sim::to_seconds(node.board().now())}, {"rss_kb", end_kb}, {"heap_kb", end_heap_kb}});
        nlohmann::json j;
        j["simulated_s"] = sim::to_seconds(node.board().now());
        j["seed"] = seed;
        j["halted"] = halt != nullptr;
        j["requests_sent"] = s.requests;
        j["requests_served"] = s.answered;
        j["sent_again_after_a_fault"] = s.retries;
        j["acknowledged_writes"] = s.acknowledged_writes;
        j["readings_compared"] = s.readings;
        j["faults_injected"] = s.faults;
        j["faults_by_kind"] = s.faults_by_kind;
        j["worst_recovery_ms"] = sim::to_seconds(s.worst_recovery) * 1e3;
        j["lost"] = {{"wrong_readings", s.wrong_readings},
                     {"unanswered_without_fault", s.unexpected_failures},
                     {"slow_recoveries", s.slow_recoveries},
                     {"image_words_differing", image_differs}};
        j["problems"] = s.problems;
        j["node"] = {{"overruns", node.chip().serial(1).overruns()},
                     {"bus_messages", MB_DIAG.Counters.BusMessage},
                     {"communication_errors", MB_DIAG.Counters.BusCommunicationErr}};
        j["memory_kb"] = {{"rss_start", start_kb},
                          {"rss_end", end_kb},
                          {"heap_start", start_heap_kb},
                          {"heap_end", end_heap_kb},
                          {"samples", memory}};
        const bool clean = !halt && s.clean() && !image_differs && s.faults > 0;
        j["clean"] = clean;
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(stdout);
        std::_Exit(clean ? 0 : 1);
    };
    node.boot();
}
