// GPIO ports, AFIO and the pin bus on the simulated board, driven through
// the peripheral layer and through direct register accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim_gpio.h"
#include "board_rig.h"
#include "vn_hal.h"

namespace {

using vn::sim::AfioModel;
using vn::sim::Board;
using vn::sim::GpioModel;
using vn::sim::Time;

struct Rig : vn::test::BoardRig {
    GpioModel *port[4] = {};
    AfioModel *afio = nullptr;

    Rig()
    {
        for (int i = 0; i < 4; ++i) port[i] = chip.gpio[static_cast<std::size_t>(i)];
        afio = chip.afio;
    }
    int level(int p, int pin) const { return port[p]->shown_level(pin); }
};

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

std::uint32_t read_field(int port, int pin)
{
    const std::uint32_t cr = pin < 8 ? gpio(port)->CRL : gpio(port)->CRH;
    return (cr >> (static_cast<unsigned>(pin & 7) * 4u)) & 0xFu;
}

TEST(GpioInit, EachModeGivesItsConfigurationField)
{
    struct Case {
        const char *what;
        int port, pin;
        std::uint32_t mode, pull, speed;
        std::uint32_t field;
        int odr; // expected output bit afterwards, -1: untouched
    };
    const Case cases[] = {
        {"PA0 input, no pull", 0, 0, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x4, -1},
        {"PA1 push-pull, 2 MHz", 0, 1, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x2, -1},
        {"PA9 push-pull, 10 MHz", 0, 9, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_MEDIUM, 0x1, -1},
        {"PC13 open drain, 2 MHz", 2, 13, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x6, -1},
        {"PA2 alternate push-pull, 50 MHz", 0, 2, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xB, -1},
        {"PB8 alternate open drain, 50 MHz", 1, 8, GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xF, -1},
        {"PB3 input, pull-up", 1, 3, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0x8, 1},
        {"PB12 input, pull-down", 1, 12, GPIO_MODE_INPUT, GPIO_PULLDOWN, GPIO_SPEED_FREQ_LOW, 0x8, 0},
        {"PA5 analog", 0, 5, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const auto bit = static_cast<std::uint16_t>(1u << c.pin);
        // Start from the opposite output bit so that the pull selection must write it.
        if (c.odr >= 0) HAL_GPIO_WritePin(gpio(c.port), bit, c.odr ? GPIO_PIN_RESET : GPIO_PIN_SET);
        const std::uint32_t odr_before = rig.port[c.port]->odr();

        GPIO_InitTypeDef init = {bit, c.mode, c.pull, c.speed};
        HAL_GPIO_Init(gpio(c.port), &init);

        EXPECT_EQ(read_field(c.port, c.pin), c.field);
        for (int pin = 0; pin < 16; ++pin) {
            if (pin == c.pin) continue;
            EXPECT_EQ(rig.port[c.port]->config(pin), 0x4u) << "pin " << pin;
        }
        if (c.odr >= 0) {
            EXPECT_EQ((rig.port[c.port]->odr() >> c.pin) & 1u, static_cast<std::uint32_t>(c.odr));
        } else {
            EXPECT_EQ(rig.port[c.port]->odr(), odr_before);
        }
    }
}

TEST(GpioInit, PinMaskSpansBothConfigurationRegistersAndDeInitRestores)
{
    Rig rig;
    GPIO_InitTypeDef init = {GPIO_PIN_0 | GPIO_PIN_7 | GPIO_PIN_8 | GPIO_PIN_15, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                             GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOB, &init);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRL), 0x24444442u);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRH), 0x24444442u);

    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_SET);
    HAL_GPIO_DeInit(GPIOB, GPIO_PIN_7 | GPIO_PIN_8);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRL), 0x44444442u);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRH), 0x24444444u);
    EXPECT_EQ(rig.port[1]->odr(), 0u);
}

TEST(GpioOutput, SetResetToggleAndReadBack)
{
    Rig rig;
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOA, &init);

    struct Step {
        const char *what;
        void (*op)();
        std::uint32_t odr;
    };
    const Step steps[] = {
        {"BSRR set half", [] { GPIOA->BSRR = 0x0005u; }, 0x0005},
        {"BSRR both halves, other bits", [] { GPIOA->BSRR = 0x00010002u; }, 0x0006},
        {"BSRR set and reset of one bit: set wins", [] { GPIOA->BSRR = 0x00040004u; }, 0x0006},
        {"BRR", [] { GPIOA->BRR = 0x0004u; }, 0x0002},
        {"WritePin set", [] { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET); }, 0x8002},
        {"WritePin reset", [] { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_1, GPIO_PIN_RESET); }, 0x8000},
        {"TogglePin of a high and a low pin", [] { HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_15 | GPIO_PIN_0); }, 0x0001},
        {"ODR exclusive-or", [] { GPIOA->ODR ^= 1u << 10; }, 0x0401},
        {"ODR write keeps 16 bits", [] { GPIOA->ODR = 0xFFFF0401u; }, 0x0401},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.op();
        EXPECT_EQ(static_cast<std::uint32_t>(GPIOA->ODR), s.odr);
        EXPECT_EQ(static_cast<std::uint32_t>(GPIOA->IDR), s.odr); // push-pull outputs show their latch
        for (int pin = 0; pin < 16; ++pin)
            EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, static_cast<std::uint16_t>(1u << pin)),
                      ((s.odr >> pin) & 1u) ? GPIO_PIN_SET : GPIO_PIN_RESET);
    }
}

TEST(GpioOutput, ToggleChangesAllPinsInOneStore)
{
    Rig rig;
    GPIO_InitTypeDef init = {GPIO_PIN_0 | GPIO_PIN_1, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOC, &init);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_0, GPIO_PIN_SET);

    std::vector<std::pair<int, Time>> seen;
    for (int pin : {0, 1}) rig.port[2]->add_listener(pin, [&seen, pin](Time t, int) { seen.emplace_back(pin, t); });
    HAL_GPIO_TogglePin(GPIOC, GPIO_PIN_0 | GPIO_PIN_1);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    EXPECT_EQ(rig.level(2, 0), 0);
    EXPECT_EQ(rig.level(2, 1), 1);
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
    GPIOA->BSRR = GPIO_PIN_15;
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
    GPIOA->BSRR = GPIO_PIN_15;
    EXPECT_EQ(rig.level(0, 15), 0);
    EXPECT_EQ(bus->bus_conflicts(), 1u);
    GPIOA->BRR = GPIO_PIN_15; // driving low ends the episode
    GPIOA->BSRR = GPIO_PIN_15;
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
    GPIO_InitTypeDef init = {GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOC, &init);
    std::vector<int> seen;
    rig.port[2]->add_listener(13, [&seen](Time, int level) { seen.push_back(level); });

    rig.port[2]->set_override(13, 1);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_13), GPIO_PIN_SET);
    EXPECT_EQ((rig.port[2]->odr() >> 13) & 1u, 0u);
    GPIOC->ODR ^= 1u << 13; // latch high: no visible change
    GPIOC->ODR ^= 1u << 13; // latch low: still overridden
    EXPECT_EQ(rig.level(2, 13), 1);
    rig.port[2]->set_override(13, 0);
    EXPECT_EQ(rig.level(2, 13), 0);
    GPIOC->BSRR = GPIO_PIN_13;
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
    GPIOA->BSRR = GPIO_PIN_15;
    GPIOA->BSRR = static_cast<std::uint32_t>(GPIO_PIN_15) << 16; // pull-down selected: the resistor keeps it high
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
    GPIOA->BRR = GPIO_PIN_15;
    GPIOA->BSRR = GPIO_PIN_15;
    EXPECT_EQ(later, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(rig.level(0, 15), 0);
}

TEST(Afio, RemapsAndWriteOnlyDebugConfiguration)
{
    Rig rig;
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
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
