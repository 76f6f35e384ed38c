// The soak: the node on the simulated board for a long stretch of simulated
// time (an hour by default), thirty DS18B20s on its 1-Wire line, polled back
// to back by the fault campaigns' master with a line fault of every kind
// injected at random between its requests, every reply checked against the
// acknowledged writes; among the faults, bursts of the largest requests the
// map answers (FC03 x125, FC16 x123, FC01 x1000, FC15 x800) and a rescan. The sensors meet faults of their own once a minute
// (unplugged, corrupted scratchpads, a conversion that never ends, the line
// held low), and once a second every reading away from a sensor fault is
// checked against its sensor. Prints one JSON object: requests served,
// faults injected (by kind), anything lost,
// and the process's memory as the run goes (resident, and the heap in use,
// which a leak would grow; under the sanitizers the resident size also holds
// the freed blocks they keep in quarantine). Exit status 0 when nothing was
// lost, 1 otherwise.
//
// With FIRMWARE the node is that shipped image on the emulated core (its
// globals read from the image's RAM), where a request's handling takes the
// time it takes on the chip.
//
//   vn_soak [DURATION_SECONDS [SEED [FIRMWARE]]]
//
// VN_SOAK_TRACE=FROM:TO (seconds) writes to standard error, for that stretch,
// every line fault injected, every rescan's end and what it may have left
// out, and every change of the sensor count, status words and readings (with
// each sensor's place in the list): what stands around a wrong reading.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "chip/irq.h"
#include "dallas.h"
#include "fault_master.h"
#include "largest_requests.h"
#include "main.h"
#include "modbus_core.h"
#include "modbus_diag.h"
#include "rescan_watch.h"

using namespace vn;
using test::Bytes;
using test::FaultMaster;
using test::FaultSpan;
using test::kChar;
using test::LineFault;
using test::RescanWatch;
using test::SensorFault;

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

runner::Node *the_node = nullptr;
decltype(MB_DATA) *mb = nullptr; // the node's data image, in the image's RAM when it runs one

// One fault of a kind picked at random, with random parameters in the
// ranges of the campaigns' tables.
LineFault random_fault(FaultMaster &m)
{
    const sim::Time gaps[] = {kChar / 2, test::kRequestGap, 20 * sim::kMs};
    switch (m.uniform(0, 5)) {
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
    case 5:
        return test::largest_requests([]() -> const MB_DataStructureTypeDef & { return *mb; }, true);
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

// ---- the sensors ----

constexpr int kSensors = 30;
constexpr sim::Time kAfterSensorFault = 4 * sim::kSecond; // passes of 30 sensors take under a second

double celsius_of(int i) { return -10.5 + 1.5 * i; }

// One fault a minute on a random sensor, from the first minute on.
std::vector<SensorFault> plan_sensor_faults(sim::Time end, std::uint32_t seed)
{
    std::mt19937 rng(seed ^ 0x5eed5u);
    auto pick = [&rng](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    std::vector<SensorFault> plan;
    for (sim::Time t = 60 * sim::kSecond; t + 10 * sim::kSecond < end; t += 60 * sim::kSecond) {
        SensorFault f{int(pick(0, kSensors - 1)), sim::Ds18b20FaultKind::Crc, false, {}};
        sim::Time length = sim::Time(pick(1, 5)) * sim::kSecond;
        switch (pick(0, 3)) {
        case 0: f.unplugged = true; break;
        case 1: f.kind = sim::Ds18b20FaultKind::Crc; break;
        case 2: f.kind = sim::Ds18b20FaultKind::EndlessConversion; break;
        default:
            f.kind = sim::Ds18b20FaultKind::HoldLow;
            length = sim::Time(pick(5, 2000)) * sim::kMs;
            break;
        }
        f.window = {t, t + length};
        plan.push_back(f);
    }
    return plan;
}

std::vector<sim::Ds18b20Setup> sensors_with(const std::vector<SensorFault> &plan)
{
    std::vector<sim::Ds18b20Setup> setups;
    for (int i = 0; i < kSensors; ++i) {
        sim::Ds18b20Setup s;
        s.rom = sim::rom_from_seed(std::uint64_t(i) + 1);
        s.temperature = sim::TemperatureProfile::constant(celsius_of(i));
        s.plugged.clear();
        sim::Time from = 0;
        for (const SensorFault &f : plan) {
            if (f.sensor != i) continue;
            if (f.unplugged) {
                s.plugged.push_back({from, f.window.from});
                from = f.window.to;
            } else {
                s.faults.push_back({f.kind, f.window});
            }
        }
        s.plugged.push_back({from, sim::kNever});
        setups.push_back(s);
    }
    return setups;
}

// The firmware's index of a sensor (its place in the node's list), -1 if none.
int index_of(const sim::RomCode &rom)
{
    const auto codes = the_node->firmware().data().sensor_codes();
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (std::equal(rom.begin(), rom.end(), codes[i].begin())) return static_cast<int>(i);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1u);
    const char *firmware = argc > 3 ? argv[3] : nullptr;
    if (!(seconds >= 10) || argc > 4) {
        std::fprintf(stderr, "usage: vn_soak [DURATION_SECONDS (10 or more) [SEED [FIRMWARE]]]\n");
        return 2;
    }
    const sim::Time end = static_cast<sim::Time>(seconds * double(sim::kSecond));

    static std::vector<SensorFault> sensor_faults = plan_sensor_faults(end, seed);
    runner::RunOptions o;
    o.realtime = false;
    o.until = end;
    o.board.sensors = sensors_with(sensor_faults);
    if (firmware) {
        o.firmware = firmware;
        o.board.access_cycles = runner::kEmulatedAccessCycles;
    }
    static std::vector<sim::RomCode> roms;
    for (const auto &s : o.board.sensors) roms.push_back(s.rom);
    static runner::Node node(o);
    the_node = &node;
    std::string why;
    mb = node.firmware().memory().find("MB_DATA", MB_DATA, &why);
    if (!mb) {
        std::fprintf(stderr, "vn_soak: %s\n", why.c_str());
        return 2;
    }
    static FaultMaster master(node, seed);
    static nlohmann::json memory = nlohmann::json::array();
    static long start_kb = 0, start_heap_kb = 0;
    // VN_SOAK_TRACE=FROM:TO (seconds): every fault injected in that stretch,
    // and every change of the sensor count, the status words and the
    // readings, on standard error, to see what stands around a wrong reading.
    static sim::Time trace_from = 0, trace_to = 0; // an empty stretch: no trace
    if (const char *t = std::getenv("VN_SOAK_TRACE")) {
        double a = 0, b = 0;
        if (std::sscanf(t, "%lf:%lf", &a, &b) != 2 || !(b > a)) {
            std::fprintf(stderr, "vn_soak: VN_SOAK_TRACE wants FROM:TO in seconds, not '%s'\n", t);
            return 2;
        }
        trace_from = sim::Time(a * double(sim::kSecond));
        trace_to = sim::Time(b * double(sim::kSecond));
    }
    auto tracing = [](sim::Time t) { return t >= trace_from && t < trace_to; };
    master.run_endless(sim::kSecond, [tracing](FaultMaster &m) {
        LineFault f = random_fault(m);
        if (trace_to == 0) return f;
        auto inject = f.inject;
        f.inject = [tracing, inject, kind = f.kind](FaultMaster &fm, sim::Time at) {
            const FaultSpan span = inject(fm, at);
            if (tracing(at))
                std::fprintf(stderr, "%.6f fault %s until %.6f\n", sim::to_seconds(at), kind.c_str(),
                             sim::to_seconds(span.end));
            return span;
        };
        return f;
    }, 20);
    if (trace_to != 0) {
        static sim::Timer *watch = nullptr;
        watch = new sim::Timer(node.board().events(), [tracing] {
            static std::string last;
            const sim::Time t = node.board().now();
            std::string now = "count " + std::to_string(mb->InRegs.num_Tsens) + " status " +
                              std::to_string(mb->Coils.status_tSens[0].all) + "," +
                              std::to_string(mb->Coils.status_tSens[1].all) + " rescan " +
                              std::to_string(mb->Coils.init_Tsens) + " by row:";
            for (int i = 0; i < kSensors; ++i) {
                const int k = index_of(roms[std::size_t(i)]);
                now += " " + std::to_string(i) + "@" + std::to_string(k) + "=" +
                       (k < 0 ? std::string("-") : std::to_string(std::int16_t(mb->InRegs.sens_Temp[k])));
            }
            if (tracing(t) && now != last) std::fprintf(stderr, "%.6f %s\n", sim::to_seconds(t), now.c_str());
            last = now;
            if (t < trace_to) watch->at(t + 100 * sim::kUs);
        });
        watch->at(std::max<sim::Time>(trace_from, sim::kSecond + sim::kSecond) - sim::kSecond);
    }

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

    // The rescans, for the sensor check.
    static RescanWatch rescans(sensor_faults, kSensors);
    static const volatile std::uint32_t *passes = node.firmware().memory().find("main_loop_passes", main_loop_passes, &why);
    // The bus handle's count lies before its port pointer, at the same
    // place on the chip as here (the image's handle is shorter).
    static const std::uint8_t *searched = nullptr;
    if (passes) {
        const auto ow = node.firmware().memory().whole("OW", &OW, sizeof OW);
        if (ow.size > offsetof(OneWire_t, RomCnt) && ow.size >= offsetof(OneWire_t, DataPort))
            searched = ow.data + offsetof(OneWire_t, RomCnt);
        else
            why = "the image has no bus handle OW of the expected layout";
    }
    if (!searched) {
        std::fprintf(stderr, "vn_soak: %s\n", why.c_str());
        return 2;
    }
    static sim::Timer *watch_rescans = nullptr;
    watch_rescans = new sim::Timer(node.board().events(), [tracing] {
        const sim::Time t = node.board().now();
        const unsigned long before = rescans.rescans();
        rescans.sample(t, mb->Coils.init_Tsens != 0, *passes, *searched);
        if (rescans.rescans() != before && tracing(t))
            std::fprintf(stderr, "%.6f rescan over: %s, %u sensors maybe not set up\n", sim::to_seconds(t),
                         rescans.list_short() ? "list maybe short" : "list whole", rescans.not_set_up());
        watch_rescans->at(t + RescanWatch::kEvery);
    });
    watch_rescans->at(sim::kSecond);

    // Once a second, every reading away from a sensor fault against its
    // sensor, unless a rescan that met a fault left it out or unset (above).
    static unsigned long sensor_readings = 0, wrong_sensor_readings = 0, not_promised = 0,
                         not_promised_wrong = 0;
    static std::vector<std::string> sensor_problems;
    static sim::Timer *check = nullptr;
    check = new sim::Timer(node.board().events(), [] {
        const sim::Time t = node.board().now();
        bool line_held = false;
        std::vector<bool> skip(kSensors);
        for (const SensorFault &f : sensor_faults) {
            if (t < f.window.from || t >= f.window.to + kAfterSensorFault) continue;
            skip[std::size_t(f.sensor)] = true;
            line_held |= !f.unplugged && f.kind == sim::Ds18b20FaultKind::HoldLow;
        }
        for (int i = 0; i < kSensors && !line_held; ++i) {
            if (skip[std::size_t(i)]) continue;
            const int k = index_of(roms[std::size_t(i)]);
            const auto want = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(celsius_of(i) * 10)));
            const bool connected = k >= 0 && ((mb->Coils.status_tSens[k / 16].all >> (k % 16)) & 1u);
            const bool right = k >= 0 && mb->InRegs.sens_Temp[k] == want && connected;
            if (!rescans.promised(i, k, t)) {
                ++not_promised;
                not_promised_wrong += !right;
                continue;
            }
            ++sensor_readings;
            if (!right) {
                ++wrong_sensor_readings;
                if (sensor_problems.size() < 10)
                    sensor_problems.push_back("t=" + std::to_string(sim::to_seconds(t)) + " s: sensor " +
                                              std::to_string(i) + " read " +
                                              (k < 0 ? std::string("nothing") : std::to_string(mb->InRegs.sens_Temp[k])) +
                                              (connected ? "" : ", not connected"));
            }
        }
        check->at(t + sim::kSecond);
    });
    check->at(10 * sim::kSecond);

    static const std::string firmware_name = firmware ? firmware : "host build";
    node.on_finish = [seed](int, const sim::HaltInfo *halt) {
        const test::CampaignStats &s = master.stats();
        // The node's own image against every acknowledged write.
        unsigned image_differs = 0;
        const auto *hold = reinterpret_cast<const std::uint16_t *>(&mb->HoldRegs);
        for (unsigned i = 0; i < FaultMaster::kHolding; ++i)
            image_differs += FaultMaster::kept(i) && hold[i] != master.holding(i);
        for (unsigned i = 0; i < FaultMaster::kCoils; ++i)
            image_differs += (((mb->Coils.coils[i / 16].all >> (i % 16)) & 1u) != 0) != master.coil(i);
        const long end_kb = resident_kb(), end_heap_kb = heap_kb();
        memory.push_back({{"t_s", sim::to_seconds(node.board().now())}, {"rss_kb", end_kb}, {"heap_kb", end_heap_kb}});
        nlohmann::json j;
        j["simulated_s"] = sim::to_seconds(node.board().now());
        j["seed"] = seed;
        j["firmware"] = firmware_name;
        j["halted"] = halt != nullptr;
        j["requests_sent"] = s.requests;
        j["requests_served"] = s.answered;
        j["sent_again_after_a_fault"] = s.retries;
        j["acknowledged_writes"] = s.acknowledged_writes;
        j["readings_compared"] = s.readings;
        j["faults_injected"] = s.faults;
        j["faults_by_kind"] = s.faults_by_kind;
        j["worst_recovery_ms"] = sim::to_seconds(s.worst_recovery) * 1e3;
        std::map<std::string, unsigned> sensor_kinds;
        for (const SensorFault &f : sensor_faults)
            ++sensor_kinds[f.unplugged ? "unplugged"
                                       : f.kind == sim::Ds18b20FaultKind::Crc               ? "corrupted scratchpads"
                                       : f.kind == sim::Ds18b20FaultKind::EndlessConversion ? "conversion never ends"
                                                                                            : "line held low"];
        j["sensors"] = {{"on_the_line", kSensors},
                        {"found", mb->InRegs.num_Tsens},
                        {"faults_injected", sensor_faults.size()},
                        {"faults_by_kind", sensor_kinds},
                        {"readings_compared", sensor_readings},
                        {"rescans", rescans.rescans()},
                        {"rescans_in_a_sensor_fault", rescans.rescans_in_faults()},
                        {"readings_not_promised_after_such_a_rescan", not_promised},
                        {"of_which_differed_from_their_sensor", not_promised_wrong},
                        {"rescans_in_a_sensor_fault_first", rescans.met()}};
        j["lost"] = {{"wrong_sensor_readings", wrong_sensor_readings},
                     {"wrong_readings", s.wrong_readings},
                     {"unanswered_without_fault", s.unexpected_failures},
                     {"slow_recoveries", s.slow_recoveries},
                     {"image_words_differing", image_differs}};
        j["problems"] = s.problems;
        for (const std::string &p : sensor_problems) j["problems"].push_back(p);
        j["node"] = {{"overruns", node.chip().serial(1).overruns()},
                     {"bus_messages", node.firmware().memory().copy("MB_DIAG", MB_DIAG).Counters.BusMessage},
                     {"communication_errors", node.firmware().memory().copy("MB_DIAG", MB_DIAG).Counters.BusCommunicationErr}};
        j["memory_kb"] = {{"rss_start", start_kb},
                          {"rss_end", end_kb},
                          {"heap_start", start_heap_kb},
                          {"heap_end", end_heap_kb},
                          {"samples", memory}};
        const bool clean = !halt && s.clean() && !image_differs && s.faults > 0 && !wrong_sensor_readings &&
                           mb->InRegs.num_Tsens == kSensors;
        j["clean"] = clean;
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(stdout);
        std::_Exit(clean ? 0 : 1);
    };
    node.boot();
}
