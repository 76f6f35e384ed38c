// The firmware booted on the simulated board: start-up blink, pin map,
// clock tree, the 1 ms tick, the watchdog timer's period, and the stop in
// Error_Handler on a board without its crystal.
#include <gtest/gtest.h>

#include "board_harness.h"
#include "firmware_access.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_tim.h"

#include "vn_hal.h"

using namespace vn;
using vn::test::Change;

namespace {

sim::GpioModel &port(runner::Node &n, char p) { return n.chip().port(p); }

// Ten is an even number of toggles, so the lamp must end at the level it began with. The run lasts
// 1500 ms and the watch 1400 ms, well past the half second the blink takes, so an eleventh toggle
// would be caught too.
TEST(Startup, LampBlinksTenTimesFiftyMillisecondsApartAndEndsAtItsStartLevel)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(1500 * sim::kMs));
        // Static, because the end callback captures nothing and still has to read the list the
        // watch filled.
        static std::vector<Change> odr;
        // Samples the PC13 output bit every 100 us, which bounds the timing error of a recorded
        // change well inside the 1 ms tolerance below.
        test::watch(node, 0, 1400 * sim::kMs, 100 * sim::kUs,
                    [&node] { return (port(node, 'C').odr() >> 13) & 1u; }, odr);
        test::on_end(node, [](int, const sim::HaltInfo *) {
            ASSERT_EQ(odr.size(), 11u) << "initial level plus ten toggles";
            // Starts at 2: entry 0 is the level when the watch began, so the time from it to entry
            // 1 is the wait before the first toggle and not a blink gap.
            for (std::size_t i = 2; i < odr.size(); ++i) {
                double gap_ms = sim::to_seconds(odr[i].when - odr[i - 1].when) * 1e3;
                EXPECT_NEAR(gap_ms, 50.0, 1.0) << "toggle " << i;
            }
            EXPECT_EQ(odr.back().value, odr.front().value);
        });
        // The calls above only register callbacks; they have to be in place before the firmware
        // starts here.
        node.boot();
    });
}

#ifndef VALVENODE_LITE // USART2 on PA2/PA3 (the lite image's map is in board_lite)
// One pin's expected configuration, split as the port register holds it: a four-bit field with CNF
// in the upper two bits and MODE in the lower two. MODE 3 with CNF 2 is therefore field 0xB.
struct PinExpect {
    char port;
    int pin;
    int mode; // MODE bits
    int cnf;  // CNF bits
};

// MODE 2 = output 2 MHz, 3 = output 50 MHz, 0 = input; CNF for outputs: 0 push-pull,
// 2 AF push-pull, 3 AF open-drain; for inputs: 1 floating.
const PinExpect kCommonPins[] = {
    {'A', 0, 0, 1},  {'A', 1, 2, 0},  {'A', 4, 2, 0},  {'A', 5, 2, 0},  {'A', 6, 2, 0},  {'A', 7, 2, 0},
    {'A', 8, 2, 0},  {'A', 9, 2, 0},  {'A', 10, 2, 0}, {'A', 11, 0, 1}, {'A', 12, 3, 2}, {'A', 13, 0, 1},
    {'A', 14, 0, 1}, {'B', 0, 2, 0},  {'B', 1, 2, 0},  {'B', 2, 2, 0},  {'B', 3, 3, 2},
    {'B', 4, 0, 1},  {'B', 5, 3, 2},  {'B', 6, 3, 2},  {'B', 7, 0, 1},  {'B', 8, 3, 3},  {'B', 9, 3, 3},
    {'B', 10, 2, 0}, {'B', 11, 2, 0}, {'B', 12, 2, 0}, {'B', 13, 2, 0}, {'B', 14, 2, 0}, {'B', 15, 2, 0},
    {'C', 13, 2, 0},
};

// Compares each listed pin's MODE and CNF, then checks output levels and the pins no list covers.
// The port A mask 0x07F2 selects bits 1 and 4 to 10, the general-purpose outputs of the common
// table; a new output on port A needs its bit added there.
void check_pins(runner::Node &node, const std::vector<PinExpect> &pins)
{
    for (const PinExpect &p : pins) {
        auto &g = port(node, p.port);
        EXPECT_EQ(g.mode(p.pin), p.mode) << "P" << p.port << p.pin << " MODE";
        EXPECT_EQ(g.cnf(p.pin), p.cnf) << "P" << p.port << p.pin << " CNF";
    }
    // outputs low, no port D pin touched
    EXPECT_EQ(port(node, 'A').odr() & 0x07F2u, 0u);
    // PA15, set up as a low output, belongs to the sensor bus once it runs:
    // released (input, pull-up) or driving in a slot (push-pull, 2 MHz).
    const std::uint32_t bus = port(node, 'A').config(15);
    EXPECT_TRUE(bus == 0x8u || bus == 0x2u) << "PA15 field " << bus;
    if (bus == 0x8u) {
        // In the input-with-pull mode the output bit picks the direction of the pull: 1 is up, 0
        // would be down.
        EXPECT_EQ((port(node, 'A').odr() >> 15) & 1u, 1u) << "PA15 pull-up";
    }
    // 0x4 is MODE 0 with CNF 1, a floating input, which is the field's value after reset.
    EXPECT_EQ(port(node, 'D').config(0), 0x4u);
    for (int pin = 0; pin < 16; ++pin) EXPECT_EQ(port(node, 'D').config(pin), 0x4u) << "PD" << pin;
}

TEST(Startup, PinMapOfTheFullImage)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(700 * sim::kMs));
        test::on_end(node, [&node](int, const sim::HaltInfo *halt) {
            // An assertion that fails leaves the callback, so pins are not compared after a halt.
            ASSERT_EQ(halt, nullptr);
            std::vector<PinExpect> pins(std::begin(kCommonPins), std::end(kCommonPins));
            pins.push_back({'A', 2, 3, 2}); // USART2 TX
            pins.push_back({'A', 3, 0, 1}); // USART2 RX
            check_pins(node, pins);
        });
        node.boot();
    });
}
#endif

TEST(Startup, ClockTreeAndTickRate)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        static uint32_t tick_at_1s, tick_at_2s;
        volatile uint32_t &tick = FIRMWARE(node, uwTick);
        node.at(1 * sim::kSecond, [&tick] { tick_at_1s = tick; });
        node.at(2 * sim::kSecond, [&tick] { tick_at_2s = tick; });
        test::on_end(node, [&node](int code, const sim::HaltInfo *) {
            EXPECT_EQ(code, 0);
            const sim::Clocks &c = node.board().clocks();
            EXPECT_EQ(c.sysclk, 72'000'000u);
            EXPECT_EQ(c.hclk, 72'000'000u);
            EXPECT_EQ(c.pclk1, 36'000'000u);
            EXPECT_EQ(c.pclk2, 72'000'000u);
            // APB1 runs at half of HCLK, and the timers on a divided bus get twice its clock: 2 x
            // 36 MHz = 72 MHz.
            EXPECT_EQ(c.tim_apb1, 72'000'000u);
            EXPECT_EQ(c.tim_apb2, 72'000'000u);
            EXPECT_EQ(tick_at_2s - tick_at_1s, 1000u);
            auto *tim3 = &node.chip().timer(3);
            // Prescaler and reload both count from zero: (71 + 1) x (999 + 1) = 72000 clocks,
            // which at 72 MHz is 1 ms.
            EXPECT_EQ(tim3->psc(), 71u);
            EXPECT_EQ(tim3->arr(), 999u);
            // Interrupt 29 is TIM3's; 15 is the lowest of the sixteen priority levels.
            EXPECT_EQ(node.board().nvic().group_priority(29), 15);
        });
        node.boot();
    });
}

NATIVE_ONLY_TEST(Startup, TickSetUpRefusesAnInvalidPriorityButKeepsTicking, "calls HAL_InitTick from the test")
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        // Starts as HAL_OK so that the test fails if the callback below never runs.
        static HAL_StatusTypeDef result = HAL_OK;
        static uint32_t prio_after, tick_at_1s, tick_at_2s;
        node.at(1 * sim::kSecond, [] {
            // Four priority bits allow 0 to 15, so 16 is the first invalid value.
            result = HAL_InitTick(16);
            prio_after = uwTickPrio;
            tick_at_1s = uwTick;
        });
        node.at(2 * sim::kSecond, [] { tick_at_2s = uwTick; });
        test::on_end(node, [&node](int, const sim::HaltInfo *) {
            EXPECT_EQ(result, HAL_ERROR);
            EXPECT_EQ(prio_after, 15u);
            EXPECT_EQ(node.board().nvic().group_priority(29), 15);
            EXPECT_NEAR(double(tick_at_2s - tick_at_1s), 1000.0, 1.0);
        });
        node.boot();
    });
}

// The prescaler of 7199 divides 72 MHz by 7200, giving 0.1 ms per count. The counter runs from 0
// through 5000, which is 5001 counts, hence 500.1 ms and not 500.
TEST(Startup, Tim2UpdateComes500point1MillisecondsAfterTheCounterWasCleared)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        static sim::Time cleared;
        static std::vector<Change> uif;
        auto *tim2 = &node.chip().timer(2);
        // TIM2 is configured (prescaler 7199) but not started by the board set-up.
        node.at(1 * sim::kSecond, [tim2, &node] {
            tim2->write(0x2C, 5000, 4); // ARR
            tim2->write(0x24, 0, 4);    // CNT
            // Clears the update flag before the counter is enabled; a flag left set would make the
            // first sample 1 and hide the edge being timed.
            tim2->write(0x10, 0, 4);    // SR
            tim2->write(0x00, 1, 4);    // CR1.CEN
            cleared = node.board().now();
            // Started from inside the callback, since the window begins at the moment of clearing.
            // Its 600 ms outlast the expected 500.1 ms.
            test::watch(node, cleared, cleared + 600 * sim::kMs, 10 * sim::kUs,
                        [tim2] { return tim2->read(0x10, 4) & 1u; }, uif);
        });
        test::on_end(node, [](int, const sim::HaltInfo *) {
            ASSERT_GE(uif.size(), 2u);
            EXPECT_EQ(uif[0].value, 0u);
            EXPECT_EQ(uif[1].value, 1u);
            // The tolerance is one 10 us sampling step and a little over, tight enough to tell
            // 5001 counts from 5000, which lie 0.1 ms apart.
            EXPECT_NEAR(sim::to_seconds(uif[1].when - cleared) * 1e3, 500.1, 0.011);
        });
        node.boot();
    });
}

TEST(Startup, NoCrystalStopsInErrorHandlerBeforeAnyPinIsConfigured)
{
    test::in_fresh_boot(
        [] {
            runner::RunOptions o = test::fast_run(5 * sim::kSecond);
            // Set before the node is built from these options.
            o.board.crystal = false;
            runner::Node node(o);
            test::on_end(node, [&node](int code, const sim::HaltInfo *halt) {
                EXPECT_EQ(code, 3);
                ASSERT_NE(halt, nullptr);
                EXPECT_EQ(halt->reason, "spinning with interrupts masked");
                // Every pin still at its reset field shows that the stop came before the pin
                // set-up.
                for (char p : {'A', 'B', 'C', 'D'})
                    for (int pin = 0; pin < 16; ++pin)
                        EXPECT_EQ(port(node, p).config(pin), 0x4u) << "P" << p << pin << " was configured";
                // 8 MHz is the internal oscillator the chip starts on, so the switch to the 72 MHz
                // tree never happened.
                EXPECT_EQ(node.board().clocks().sysclk, 8'000'000u);
            });
            node.boot();
        },
        3);
}

} // namespace
