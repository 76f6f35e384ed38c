// Cost on the host of one register access of the firmware to the simulated
// board: the path every delay loop, flag poll and 1-Wire slot goes through.
// A timer counter read that changes nothing is the common case (the 1-Wire
// port's microsecond delay reads TIM1's counter about six times per
// simulated microsecond); a GPIO output write is what a slot edge costs.
#include <benchmark/benchmark.h>

#include "board_rig.h"

namespace {

void register_read_timer_counter(benchmark::State &state)
{
    vn::test::BoardRig rig;
    TIM1->CR1 = TIM_CR1_CEN; // counting from the reset clock, no interrupt wanted
    std::uint32_t sum = 0;
    for (auto _ : state) {
        sum += TIM1->CNT;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["sim_us_per_wall_s"] = benchmark::Counter(
        vn::sim::to_seconds(rig.board.now()) * 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(register_read_timer_counter);

void register_write_gpio_output(benchmark::State &state)
{
    vn::test::BoardRig rig;
    GPIOB->CRL = 0x44444442u; // PB0 push-pull output, nothing listening
    std::uint32_t bit = 1;
    for (auto _ : state) {
        GPIOB->BSRR = bit;
        bit ^= 0x10001u; // set, then reset
    }
}
BENCHMARK(register_write_gpio_output);

} // namespace

BENCHMARK_MAIN();
