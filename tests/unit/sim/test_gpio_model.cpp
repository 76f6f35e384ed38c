// The GPIO ports and AFIO of the simulated board as models: what each pin
// shows as its configuration, its latch, on-chip functions and devices
// outside the chip decide it together (wired-AND, conflicts, overrides), the
// listeners and traces of pin changes, and the remap and debug-port
// configuration. Driven by register accesses as the firmware makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "board_rig.h"

namespace {

using vn::sim::AfioModel;
using vn::sim::GpioModel;
using vn::sim::Time;

using Rig = vn::test::GpioRig;

// Every change the board reports to traces.
struct TraceLog : vn::sim::TraceSink {
    std::vector<std::string> names;
    std::vector<std::tuple<std::string, Time, int>> changes;
    void declare(int id, const std::string &name, int) override
    {
        names.resize(std::max<std::size_t>(names.size(), static_cast<std::size_t>(id) + 1));
        names[static_cast<std::size_t>(id)] = name;
    }
    void change(int id, Time when, int level) override
    {
        changes.emplace_back(names[static_cast<std::size_t>(id)], when, level);
    }
};

GPIO_TypeDef *gpio(int port)
{
    GPIO_TypeDef *ports[] = {GPIOA, GPIOB, GPIOC, GPIOD};
    return ports[port];
}

// Writes a pin's 4-bit field directly, as the 1-Wire port does.
void set_field(int port, int pin, std::uint32_t field)
{
    vn_reg32 &cr = pin < 8 ? gpio(port)->CRL : gpio(port)->CRH;
    const unsigned shift = static_cast<unsigned>(pin & 7) * 4u;
    cr = (cr & ~(0xFu << shift)) | (field << shift);
}

TEST(GpioLevels, WhatEachConfigurationShows)
{
    struct Case {
        const char *what;
        int pin; // on port A; PA15 has the 1-Wire pull-up resistor
        std::uint32_t field;
        int odr, af, pulled_low;
        int level, idr;
        unsigned conflicts;
    };
    const Case cases[] = {
        {"push-pull high", 3, 0x2, 1, -1, 0, 1, 1, 0},
        {"push-pull low", 3, 0x2, 0, -1, 0, 0, 0, 0},
        {"push-pull high against a device pulling low", 15, 0x2, 1, -1, 1, 0, 0, 1},
        {"push-pull low with a device pulling low", 15, 0x2, 0, -1, 1, 0, 0, 0},
        {"open drain released", 15, 0x6, 1, -1, 0, 1, 1, 0},
        {"open drain released, device pulls low", 15, 0x6, 1, -1, 1, 0, 0, 0},
        {"open drain low", 15, 0x6, 0, -1, 0, 0, 0, 0},
        {"alternate push-pull, peripheral idle", 3, 0xB, 0, -1, 0, 1, 1, 0},
        {"alternate push-pull, peripheral drives low", 3, 0xB, 1, 0, 0, 0, 0, 0},
        {"alternate push-pull high against a device", 3, 0xB, 0, 1, 1, 0, 0, 1},
        {"alternate open drain released, device pulls low", 3, 0xF, 0, 1, 1, 0, 0, 0},
        {"input pull-up", 3, 0x8, 1, -1, 0, 1, 1, 0},
        {"input pull-down", 3, 0x8, 0, -1, 0, 0, 0, 0},
        {"input pull-down on the line with a pull-up resistor", 15, 0x8, 0, -1, 0, 1, 1, 0},
        {"input pull-up, device pulls low", 15, 0x8, 1, -1, 1, 0, 0, 0},
        {"floating input", 3, 0x4, 0, -1, 0, 1, 1, 0},
        {"floating input, device pulls low", 3, 0x4, 0, -1, 1, 0, 0, 0},
        {"analog input reads 0 on a released line", 3, 0x0, 0, -1, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        testing::internal::CaptureStderr();
        const auto bit = static_cast<std::uint32_t>(1u << c.pin);
        GPIOA->BSRR = c.odr ? bit : bit << 16;
        if (c.af >= 0) rig.port[0]->set_af_output(c.pin, c.af);
        set_field(0, c.pin, c.field);
        if (c.pulled_low) rig.port[0]->set_external_low(c.pin, 7, true);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(rig.level(0, c.pin), c.level);
        EXPECT_EQ((static_cast<std::uint32_t>(GPIOA->IDR) >> c.pin) & 1u, static_cast<std::uint32_t>(c.idr));
        EXPECT_EQ(rig.port[0]->bus_conflicts(), c.conflicts);
        EXPECT_EQ(err.find("bus conflict") != std::string::npos, c.conflicts != 0) << err;
    }
}

TEST(GpioLevels, WiredAndAndConflictEpisodes)
{
    Rig rig;
    GpioModel *bus = rig.port[0];
    // Open drain: any device pulling makes the line low, the last release frees it.
    set_field(0, 15, 0x6);
    GPIOA->BSRR = (1u << 15);
    rig.port[0]->set_external_low(15, 1, true);
    rig.port[0]->set_external_low(15, 2, true);
    rig.port[0]->set_external_low(15, 1, false);
    EXPECT_EQ(rig.level(0, 15), 0);
    rig.port[0]->set_external_low(15, 2, false);
    EXPECT_EQ(rig.level(0, 15), 1);
    EXPECT_EQ(bus->bus_conflicts(), 0u);

    // Push-pull high: one conflict per episode, however many devices join it.
    testing::internal::CaptureStderr();
    set_field(0, 15, 0x2);
    rig.port[0]->set_external_low(15, 1, true);
    rig.port[0]->set_external_low(15, 2, true);
    GPIOA->BSRR = (1u << 15);
    EXPECT_EQ(rig.level(0, 15), 0);
    EXPECT_EQ(bus->bus_conflicts(), 1u);
    GPIOA->BRR = (1u << 15); // driving low ends the episode
    GPIOA->BSRR = (1u << 15);
    EXPECT_EQ(bus->bus_conflicts(), 2u);
    rig.port[0]->set_external_low(15, 1, false);
    rig.port[0]->set_external_low(15, 2, false);
    rig.port[0]->set_external_low(15, 2, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bus->bus_conflicts(), 3u);
    std::size_t lines = 0;
    for (std::size_t at = err.find("bus conflict on PA15"); at != std::string::npos;
         at = err.find("bus conflict on PA15", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << err;
}

TEST(GpioLevels, OverrideShowsRegardlessOfTheLatch)
{
    Rig rig;
    set_field(2, 13, 0x2); // push-pull output, 2 MHz
    std::vector<int> seen;
    rig.port[2]->add_listener(13, [&seen](Time, int level) { seen.push_back(level); });

    rig.port[2]->set_override(13, 1);
    EXPECT_EQ((GPIOC->IDR >> 13) & 1u, 1u);
    EXPECT_EQ((rig.port[2]->odr() >> 13) & 1u, 0u);
    GPIOC->ODR ^= 1u << 13; // latch high: no visible change
    GPIOC->ODR ^= 1u << 13; // latch low: still overridden
    EXPECT_EQ(rig.level(2, 13), 1);
    rig.port[2]->set_override(13, 0);
    EXPECT_EQ(rig.level(2, 13), 0);
    GPIOC->BSRR = (1u << 13);
    EXPECT_EQ(rig.level(2, 13), 0);
    rig.port[2]->set_override(13, -1); // released: the latch shows again
    EXPECT_EQ(rig.level(2, 13), 1);
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1}));
}

TEST(GpioLevels, ChangesAreTimestampedAndTraced)
{
    Rig rig;
    TraceLog log;
    rig.board.add_trace_sink(&log);
    const auto &traces = log.changes;
    std::vector<std::pair<Time, int>> seen;
    rig.port[0]->add_listener(15, [&seen](Time t, int l) { seen.emplace_back(t, l); });

    // The 1-Wire port's sequence: input with pull-up, output bit low, then drive.
    set_field(0, 15, 0x8);
    GPIOA->BSRR = (1u << 15);
    GPIOA->BSRR = static_cast<std::uint32_t>((1u << 15)) << 16; // pull-down selected: the resistor keeps it high
    EXPECT_TRUE(traces.empty());
    set_field(0, 15, 0x2);
    const Time fell = rig.board.now();
    rig.board.advance_to(fell + 480 * vn::sim::kUs);
    set_field(0, 15, 0x8);
    const Time rose = rig.board.now();

    const std::vector<std::pair<Time, int>> expect_seen = {{fell, 0}, {rose, 1}};
    EXPECT_EQ(seen, expect_seen);
    const std::vector<std::tuple<std::string, Time, int>> expect_traces = {{"PA15", fell, 0}, {"PA15", rose, 1}};
    EXPECT_EQ(traces, expect_traces);
}

TEST(GpioLevels, ChangeCausedByAListenerReachesEveryoneInOrder)
{
    Rig rig;
    // A device answering the release of the line at once (like a presence pulse).
    rig.port[0]->add_listener(15, [&rig](Time, int level) {
        if (level == 1) rig.port[0]->set_external_low(15, 1, true);
    });
    std::vector<int> later;
    rig.port[0]->add_listener(15, [&later](Time, int level) { later.push_back(level); });

    set_field(0, 15, 0x6);
    GPIOA->BRR = (1u << 15);
    GPIOA->BSRR = (1u << 15);
    EXPECT_EQ(later, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(rig.level(0, 15), 0);
}

TEST(Afio, RemapsAndWriteOnlyDebugConfiguration)
{
    Rig rig;
    AFIO->MAPR = (AFIO->MAPR & ~AFIO_MAPR_SWJ_CFG) | AFIO_MAPR_SWJ_CFG_JTAGDISABLE;
    EXPECT_EQ(rig.afio->swj_cfg(), 2);
    EXPECT_EQ(static_cast<std::uint32_t>(AFIO->MAPR), 0u);

    struct Step {
        std::uint32_t write;
        std::uint32_t reads;
        int swj;
        bool usart1, i2c1, spi1;
    };
    const Step steps[] = {
        {0x07000004u, 0x4u, 2, true, false, false}, // SWJ code 111: no effect
        {0x00000002u, 0x2u, 0, false, true, false}, // SWJ code 000: full debug port again
        {0x04000007u, 0x7u, 4, true, true, true},
        {0x05000000u, 0x0u, 4, false, false, false}, // code 101: no effect
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.write);
        AFIO->MAPR = s.write;
        EXPECT_EQ(static_cast<std::uint32_t>(AFIO->MAPR), s.reads);
        EXPECT_EQ(rig.afio->swj_cfg(), s.swj);
        EXPECT_EQ(rig.afio->mapr(), s.reads | static_cast<std::uint32_t>(s.swj) << 24);
        EXPECT_EQ(rig.afio->remapped_usart1(), s.usart1);
        EXPECT_EQ(rig.afio->remapped_i2c1(), s.i2c1);
        EXPECT_EQ(rig.afio->remapped_spi1(), s.spi1);
    }

    AFIO->EXTICR[3] = 0xFFFF1234u;
    EXPECT_EQ(static_cast<std::uint32_t>(AFIO->EXTICR[3]), 0x1234u);

    // A byte store that misses the SWJ_CFG byte leaves the debug port as it is.
    rig.afio->write(offsetof(AFIO_TypeDef, MAPR), AFIO_MAPR_USART1_REMAP, 1);
    EXPECT_EQ(rig.afio->swj_cfg(), 4);
    EXPECT_TRUE(rig.afio->remapped_usart1());
}

TEST(Afio, DebugPortPinsFollowTheConfiguration)
{
    Rig rig;
    struct Case {
        std::uint32_t swj;
        bool pa13, pa15, pb3, pb4;
    };
    const Case cases[] = {
        {0, true, true, true, true},
        {1, true, true, true, false},
        {2, true, false, false, false},
        {4, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.swj);
        AFIO->MAPR = c.swj << AFIO_MAPR_SWJ_CFG_Pos;
        EXPECT_EQ(rig.afio->debug_port_owns(0, 13), c.pa13);
        EXPECT_EQ(rig.afio->debug_port_owns(0, 14), c.pa13);
        EXPECT_EQ(rig.afio->debug_port_owns(0, 15), c.pa15);
        EXPECT_EQ(rig.afio->debug_port_owns(1, 3), c.pb3);
        EXPECT_EQ(rig.afio->debug_port_owns(1, 4), c.pb4);
        EXPECT_FALSE(rig.afio->debug_port_owns(0, 10));
    }
}

} // namespace
