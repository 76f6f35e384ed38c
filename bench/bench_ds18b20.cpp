// Host cost of the 1-Wire line with 30 DS18B20 models on it: one edge told
// to every device, alone (devices waiting for a reset) and with the work it
// causes (devices receiving a command: each falling edge arms a sample).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sim/devices/ds18b20.h"
#include "one_wire_line.h"

namespace {

using namespace vn::sim;

constexpr int kDevices = 30;

struct Bus {
    Bus()
    {
        for (const auto &setup : default_ds18b20_sensors(kDevices)) {
            devices.push_back(std::make_unique<Ds18b20>(setup));
            line.add(*devices.back());
        }
    }
    std::vector<std::unique_ptr<Ds18b20>> devices;
    vn::test::OneWireLine line;
};

// Devices idle between resets: an edge is bookkeeping only.
void BM_EdgeTo30IdleDevices(benchmark::State &state)
{
    Bus bus;
    for (auto _ : state) {
        bus.line.master_low(true);
        bus.line.wait(2 * kUs);
        bus.line.master_low(false);
        bus.line.wait(60 * kUs);
    }
    state.SetItemsProcessed(2 * state.iterations()); // edges
    state.counters["devices"] = kDevices;
}
BENCHMARK(BM_EdgeTo30IdleDevices);

// Reset, Skip ROM and Write Scratchpad heard by all 30: every falling edge
// arms a sample in each device, every sample is a wake-up.
void BM_EdgeTo30ListeningDevices(benchmark::State &state)
{
    Bus bus;
    std::size_t edges = 0;
    for (auto _ : state) {
        const std::size_t before = bus.line.edges.size();
        bus.line.reset();
        bus.line.write({0xCC, 0x4E, 0x4B, 0x46, 0x7F});
        edges += bus.line.edges.size() - before;
        if (bus.line.edges.size() > 1'000'000) bus.line.edges.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(edges));
    state.counters["devices"] = kDevices;
}
BENCHMARK(BM_EdgeTo30ListeningDevices);

} // namespace

BENCHMARK_MAIN();
